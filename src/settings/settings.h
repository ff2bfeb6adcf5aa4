#pragma once
// The user's settings, "settings.json" in the configuration directory.
//
// Public API:
//   - load_settings(config_dir): never fails; a missing, unreadable or invalid file gives
//     the defaults (one bad field discards the whole file).
//   - save_settings_file(config_dir, settings): writes the whole record, pretty-printed,
//     through a temporary file renamed over the old one; an existing file that cannot be
//     read is first copied aside ("settings.json.unreadable-<time>"). Throws
//     SettingsError whose what() is the writer's error text.
//   - app_settings_to_json / app_settings_from_json: the record's JSON form (the reply of
//     get_settings; the strict reader of save_settings' argument and of the file).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/file_lock.h"
#include "util/json.h"

namespace stemcard {

inline constexpr const char* kSettingsFileName = "settings.json";

enum class Theme { Dark, Light };
// "dark" / "light" (JSON) and "Dark" / "Light" (log events).
const char* theme_json_name(Theme t);
const char* theme_display_name(Theme t);

struct MigrationFlags {
  bool settings_dirs = false;  // the folder step of the migration has run
  bool mappings = false;       // the mapping step succeeded or had nothing to do

  bool operator==(const MigrationFlags&) const = default;
};

struct AppSettings {
  std::optional<std::string> input_directory;
  std::optional<std::string> output_directory;
  Theme theme = Theme::Dark;
  std::optional<std::string> selected_mapping_id;
  std::optional<std::string> reverse_source_dir;
  std::optional<std::string> reverse_output_dir;
  std::optional<std::uint32_t> reverse_sample_rate;
  std::optional<std::string> reverse_channel_layout;  // "auto", "8", "16" or "32" as the front end keeps it
  std::optional<std::string> reverse_session_label;
  bool migration_completed = false;
  std::optional<MigrationFlags> migration_flags;  // left out of the JSON when absent

  bool operator==(const AppSettings&) const = default;
};

struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::filesystem::path settings_path(const std::filesystem::path& config_dir);

AppSettings load_settings(const std::filesystem::path& config_dir);
void save_settings_file(const std::filesystem::path& config_dir, const AppSettings& settings);
// Held by save_settings_file and by every read-modify-write of the file: a process-wide
// mutex plus an advisory flock on "settings.json.lock" beside it (re-entrant).
FileLock lock_settings(const std::filesystem::path& config_dir);

// Keys in file order, migration_flags left out when absent.
Json app_settings_to_json(const AppSettings& s);
// The file's exact text: two-space pretty JSON, no line break after the final "}".
std::string app_settings_file_text(const AppSettings& s);
// Field rules of the reader (missing keys take defaults, unknown keys are skipped, no type
// coercion). Throws decode::DecodeError. Does not apply the compatibility rule for
// migration_flags, which load_settings adds.
AppSettings app_settings_from_json(const Json& v);

}  // namespace stemcard
