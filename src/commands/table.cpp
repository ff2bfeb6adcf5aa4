/*
 * Fills the shared command table with every subsystem's commands exactly once, even when several
 * threads call it. dispatch_command calls it before each lookup.
 */
#include <mutex>

#include "commands/command.h"
#include "commands/registry.h"

namespace stemcard {

void register_all_commands() {
  static std::once_flag once;
  std::call_once(once, [] {
    CommandTable& t = command_table();
    register_shell_commands(t);
    register_troubleshoot_commands(t);
    register_settings_commands(t);
    register_mapping_commands(t);
    register_conversion_commands(t);
    register_reverse_commands(t);
    register_staging_commands(t);
    register_mixer_commands(t);
    register_update_commands(t);
  });
}

}  // namespace stemcard
