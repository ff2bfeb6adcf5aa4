#pragma once
// Takes the earlier version's folders and track mappings over at start-up, each kind once.
// The two domain flags in "settings.json" (MigrationFlags) are this module's whole memory;
// all flag arithmetic lives here.
//
// Public API:
//   - run_migration(config_dir, settings, home, now): changes `settings` in place and
//     returns whether the caller must write "settings.json". Never fails: every failure is
//     a WARN line, and a failed mappings domain stays open for the next start.
//   - convert_python_mappings / python_mappings_from_text: the earlier mapping records.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "track_mappings/mapping.h"

namespace stemcard {

// One mapping of the earlier version; every field may be missing (or null).
struct PythonMapping {
  std::optional<std::string> name;
  std::optional<std::map<std::string, std::string>> tracks;
  std::optional<bool> channel_prefix;
  std::optional<std::string> created_at;
  std::optional<std::string> modified_at;
};

// The deciphered text: one JSON object from mapping id to PythonMapping, in file order.
// Throws decode::DecodeError (a key given twice, a value of another type, not an object).
std::vector<std::pair<std::string, PythonMapping>> python_mappings_from_text(std::string_view text);

// One TrackMapping per entry with a name; a missing or unreadable date becomes `now`.
std::vector<TrackMapping> convert_python_mappings(const std::vector<std::pair<std::string, PythonMapping>>& entries,
                                                  UtcTime now);

bool run_migration(const std::filesystem::path& config_dir, AppSettings& settings,
                   const std::optional<std::filesystem::path>& home,
                   const std::function<UtcTime()>& now = utc_now);

}  // namespace stemcard
