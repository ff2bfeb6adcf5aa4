#pragma once
// Each subsystem adds its own rows to the command table.
namespace stemcard {
class CommandTable;

void register_shell_commands(CommandTable& t);         // commands/open_folder.cpp
void register_troubleshoot_commands(CommandTable& t);  // commands/troubleshoot_commands.cpp
void register_settings_commands(CommandTable& t);      // settings/commands.cpp
void register_mapping_commands(CommandTable& t);       // track_mappings/commands.cpp
void register_conversion_commands(CommandTable& t);    // conversion/commands.cpp
void register_reverse_commands(CommandTable& t);       // sd_session/commands.cpp
void register_staging_commands(CommandTable& t);       // staging/commands.cpp (storage checks, ffmpeg path)
void register_mixer_commands(CommandTable& t);         // audio_engine/commands.cpp
void register_update_commands(CommandTable& t);        // update_checker/commands.cpp

// Registers all of the above into command_table(); idempotent.
void register_all_commands();
}  // namespace stemcard
