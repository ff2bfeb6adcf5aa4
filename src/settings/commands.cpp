/*
 * Registers the two settings commands on a CommandTable, both in RunMode::Main. get_settings
 * returns the stored file as JSON. save_settings decodes the incoming record, logs each changed
 * field against the stored file, then writes the whole record. The save holds the settings lock
 * from its read through its write, so the logged old values come from the same file the write
 * replaces.
 */
#include "commands/command.h"
#include "commands/registry.h"
#include "lib/app_state.h"
#include "settings/settings.h"
#include "troubleshoot/log.h"

namespace stemcard {
namespace {

// A missing value logs as the empty text, so an absent folder and an empty one read alike in the
// log.
std::string or_empty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

// One INFO event per changed field the user cares about, before the write.
void log_changes(const AppSettings& old_s, const AppSettings& new_s) {
  if (old_s.input_directory != new_s.input_directory)
    LOG_INFO("ui", "input_directory_changed", log::text("action", "folder_selected"), log::text("kind", "input"),
             log::display("old", or_empty(old_s.input_directory)), log::display("new", or_empty(new_s.input_directory)));
  if (old_s.output_directory != new_s.output_directory)
    LOG_INFO("ui", "output_directory_changed", log::text("action", "folder_selected"), log::text("kind", "output"),
             log::display("old", or_empty(old_s.output_directory)),
             log::display("new", or_empty(new_s.output_directory)));
  if (old_s.selected_mapping_id != new_s.selected_mapping_id)
    LOG_INFO("mappings", "selected_mapping_changed_via_settings", log::text("action", "selected_via_settings"),
             log::display("old", or_empty(old_s.selected_mapping_id)),
             log::display("new", or_empty(new_s.selected_mapping_id)));
  if (old_s.theme != new_s.theme)
    LOG_INFO("ui", "theme_changed", log::text("action", "theme_changed"), log::display("old", theme_display_name(old_s.theme)),
             log::display("new", theme_display_name(new_s.theme)));
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", RunMode::Main, [](Args& a) -> Json {
    // A missing or unreadable file gives the defaults here, not an error.
    return app_settings_to_json(load_settings(a.state().config_dir));
  });

  t.add("save_settings", RunMode::Main, [](Args& a) -> Json {
    AppSettings incoming = a.record("settings", app_settings_from_json);
    const auto& dir = a.state().config_dir;
    auto lock = lock_settings(dir);
    log_changes(load_settings(dir), incoming);
    try {
      save_settings_file(dir, incoming);
    } catch (const SettingsError& e) {
      // A failed write reaches the caller as a CommandError with the SettingsError's text, after
      // the INFO lines above have already been logged.
      throw CommandError(e.what());
    }
    return nullptr;
  });
}

}  // namespace stemcard
