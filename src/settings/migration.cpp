/*
 * Reads the earlier version's folders and enciphered track mappings from its two INI files under
 * the home folder. read_migration_sources builds each file's path and calls read_ini, which loads
 * the file through safe_file and checks that it is UTF-8. parse_qsettings then turns the text into
 * a map of full keys, keeping only the listed ones. The lookups pick the four values, preferring a
 * grouped key over a bare one. No file is written.
 */
#include "settings/migration.h"

#include <sys/stat.h>

#include <algorithm>

#include "settings/safe_file.h"
#include "troubleshoot/log.h"
#include "util/json.h"
#include "util/text.h"

namespace stemcard {
namespace {

// A missing file gives none; one that exists but cannot be read (or is not UTF-8) throws.
std::optional<std::map<std::string, std::string>> read_ini(const std::filesystem::path& path,
                                                           std::span<const std::string_view> only) {
  safe_file::ReadResult r = safe_file::read_file(path);
  // A file whose metadata cannot be read counts as missing, whatever the reason.
  struct stat st {};
  if (r.status == safe_file::ReadResult::Status::Missing || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (r.status == safe_file::ReadResult::Status::Failed) throw MigrationSourceError(r.error_text());
  if (!is_valid_utf8(r.bytes)) throw MigrationSourceError("stream did not contain valid UTF-8");
  return parse_qsettings(r.bytes, only);
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& ini, const char* key) {
  auto it = ini.find(key);
  if (it == ini.end()) return std::nullopt;
  return it->second;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // Searching resumes after each hit in the source, never in the output, so an inserted
  // replacement is not itself replaced; the tail after the last hit is appended below.
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::filesystem::path earlier_settings_file(const std::filesystem::path& home) {
  return home / ".config" / "Stemcard" / "Stemcard.conf";
}
std::filesystem::path earlier_mappings_file(const std::filesystem::path& home) {
  return home / ".config" / "Quillmoor" / "Stemcard.conf";
}

MigrationSource read_migration_sources(const std::optional<std::filesystem::path>& home) {
  MigrationSource out;
  if (!home) {
    LOG_WARN("stemcard_lib::settings::migration",
             "Linux migration: home_dir() returned None; skipping QSettings migration to avoid CWD-relative reads");
    return out;
  }
  static constexpr std::string_view kFolderKeys[] = {"General/input_directory", "input_directory",
                                                      "General/output_directory", "output_directory"};
  static constexpr std::string_view kMappingKeys[] = {"TrackMappings/mappings_v2", "TrackMappings/last_selected"};
  // The two files are read independently: a missing settings file still lets the mappings file be
  // read, but an unreadable one throws out of this function.
  if (auto ini = read_ini(earlier_settings_file(*home), kFolderKeys)) {
    out.input_directory = lookup(*ini, "General/input_directory");
    // The grouped key wins; the bare key, written before any header, is only the fallback.
    if (!out.input_directory) out.input_directory = lookup(*ini, "input_directory");
    out.output_directory = lookup(*ini, "General/output_directory");
    if (!out.output_directory) out.output_directory = lookup(*ini, "output_directory");
  }
  if (auto ini = read_ini(earlier_mappings_file(*home), kMappingKeys)) {
    out.mappings_v2 = lookup(*ini, "TrackMappings/mappings_v2");
    out.last_selected = lookup(*ini, "TrackMappings/last_selected");
  }
  return out;
}

std::map<std::string, std::string> parse_qsettings(std::string_view text, std::span<const std::string_view> only) {
  std::map<std::string, std::string> out;
  // Whether "{group}/{key}" is kept, compared in place: a long group name is not copied per line.
  auto wanted = [only](std::string_view group, std::string_view key) {
    return only.empty() || std::any_of(only.begin(), only.end(), [&](std::string_view w) {
             // Equal size plus the group as prefix, a slash at the group's length and the key as
             // suffix means w is exactly group/key: for group "General" and key "x", only
             // "General/x" passes.
             return w.size() == group.size() + 1 + key.size() && w.starts_with(group) && w[group.size()] == '/' &&
                    w.ends_with(key);
           });
  };
  std::string group;
  bool skipping = false;
  std::size_t start = 0;
  // The <= lets a last line without a line feed be read, and an empty text gives one empty line;
  // start is set past text.size() to end the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = text::trim(raw);
    if (!line.empty() && line.front() == '[') {
      // A header needs at least one character between the brackets: "[]" or "[abc" clears the
      // group and skips every line up to the next good header.
      if (line.size() >= 3 && line.back() == ']') {
        group = std::string(line.substr(1, line.size() - 2));
        skipping = false;
      } else {
        group.clear();
        skipping = true;
      }
      continue;
    }
    if (skipping) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::trim(line.substr(0, eq)));
    // Keys before any header belong to General. With only = kFolderKeys, "input_directory=/a"
    // before any header matches both "General/input_directory" and the bare "input_directory", so
    // both entries are set.
    const std::string_view full_group = group.empty() ? std::string_view("General") : std::string_view(group);
    const bool keep_full = wanted(full_group, key);
    const bool keep_bare = group.empty() && (only.empty() || std::find(only.begin(), only.end(), key) != only.end());
    if (!keep_full && !keep_bare) continue;
    std::string value(text::trim(line.substr(eq + 1)));
    // Three whole passes in this order: "\\\\n" ends as a backslash and a line feed.
    replace_all(value, "\\n", "\n");
    replace_all(value, "\\t", "\t");
    replace_all(value, "\\\\", "\\");
    // A key given twice keeps its last value.
    if (keep_full) out[std::string(full_group) + "/" + key] = value;
    if (keep_bare) out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace stemcard
