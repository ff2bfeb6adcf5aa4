#pragma once
// The earlier version's two configuration files (INI text in Qt's settings form) under the
// user's home folder: the forward view's folders and the enciphered track mappings. They are
// only ever read.
//
// Public API:
//   - read_migration_sources(home): the four values, read at every start. No home folder:
//     the WARN line and no read at all (never a path relative to the working folder).
//     Throws MigrationSourceError when a file exists but cannot be read.
//   - parse_qsettings(text): the INI reader; never fails.
//   - earlier_settings_file / earlier_mappings_file: where the two files are.
#include <filesystem>
#include <span>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stemcard {

struct MigrationSource {
  std::optional<std::string> input_directory;
  std::optional<std::string> output_directory;
  std::optional<std::string> mappings_v2;
  std::optional<std::string> last_selected;

  bool operator==(const MigrationSource&) const = default;
};

// what() is the read error's text.
struct MigrationSourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::filesystem::path earlier_settings_file(const std::filesystem::path& home);
std::filesystem::path earlier_mappings_file(const std::filesystem::path& home);

MigrationSource read_migration_sources(const std::optional<std::filesystem::path>& home);

// Full key ("Group/key"; a key before any header also as itself and "General/key") to value.
// With `only`, just those full keys are kept, so a file of many keys costs no memory for them.
std::map<std::string, std::string> parse_qsettings(std::string_view text, std::span<const std::string_view> only = {});

}  // namespace stemcard
