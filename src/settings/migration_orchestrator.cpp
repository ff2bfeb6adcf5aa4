/*
 * Moves the earlier version's folders and track mappings into the current settings and the mapping
 * store. run_migration reads the sources and fills empty folders once. When enciphered mappings
 * exist and are not yet flagged, it hands them to migrate_mappings, which deciphers, decodes and
 * converts them, then merges them into the store. The MigrationFlags and migration_completed are
 * read at the start and rewritten at the end. The return value tells the caller whether they or
 * the folders changed.
 */
#include "settings/migration_orchestrator.h"

#include <fmt/format.h>

#include "commands/decode.h"
#include "settings/migration.h"
#include "track_mappings/store.h"
#include "track_mappings/token.h"
#include "troubleshoot/log.h"

namespace stemcard {
namespace {

constexpr const char* kTarget = "stemcard_lib::settings::migration_orchestrator";

std::optional<std::string> opt_text(const Json* v) { return decode::optional_string(v); }

PythonMapping python_mapping_from_json(const Json& v) {
  // Accepts an object or an array; RecordReader is given the five field names, and each field may
  // be missing or null.
  if (!v.is_object() && !v.is_array()) decode::invalid_type(v, "struct PythonMapping");
  decode::RecordReader r(v, "PythonMapping", {"name", "tracks", "channel_prefix", "created_at", "modified_at"});
  PythonMapping m;
  m.name = opt_text(r.get("name"));
  if (const Json* p = r.get("tracks"); p && !p->is_null()) {
    if (!p->is_object()) decode::invalid_type(*p, "a map");
    std::map<std::string, std::string> tracks;
    // Every track value must be text; anything else throws out of the whole decode.
    for (const auto& [slot, track] : p->items()) tracks[slot] = decode::string(track);
    m.tracks = std::move(tracks);
  }
  if (const Json* p = r.get("channel_prefix"); p && !p->is_null()) m.channel_prefix = decode::boolean(*p);
  m.created_at = opt_text(r.get("created_at"));
  m.modified_at = opt_text(r.get("modified_at"));
  return m;
}

UtcTime time_or(const std::optional<std::string>& text, UtcTime now) {
  if (!text) return now;
  auto t = parse_rfc3339(*text);
  return t ? *t : now;
}

// The mappings domain. Returns whether it is done; a failure logs its WARN line.
bool migrate_mappings(const std::filesystem::path& config_dir, const MigrationSource& src,
                      const std::function<UtcTime()>& now) {
  try {
    // Only called when src.mappings_v2 holds a value; any exception from deciphering, decoding or
    // the store is caught below and turned into false.
    auto entries = python_mappings_from_text(decrypt_token(*src.mappings_v2));
    // now() is read once, so every converted mapping without usable dates gets the same time.
    auto converted = convert_python_mappings(entries, now());
    // With no named entries the store is not touched and the domain still counts as done;
    // last_selected is then not applied either.
    if (!converted.empty()) {
      MappingStore store(config_dir);
      modify_store(store, [&](StoredData& data) {
        // A stored mapping with the same id is replaced.
        for (auto& m : converted) data.mappings[m.id] = std::move(m);
        if (src.last_selected) data.selected_id = *src.last_selected;
      });
    }
  } catch (const std::exception& e) {
    LOG_WARN(kTarget, fmt::format("Migration mappings domain failed (non-fatal, will retry next launch): {}", e.what()));
    return false;
  }
  LOG_INFO(kTarget, "Track mappings migrated from Python app.");
  return true;
}

}  // namespace

std::vector<std::pair<std::string, PythonMapping>> python_mappings_from_text(std::string_view text) {
  Json v = decode::parse_strict(text);
  if (!v.is_object()) decode::invalid_type(v, "a map");
  std::vector<std::pair<std::string, PythonMapping>> out;
  out.reserve(v.size());
  for (const auto& [id, m] : v.items()) out.emplace_back(id, python_mapping_from_json(m));
  return out;
}

std::vector<TrackMapping> convert_python_mappings(const std::vector<std::pair<std::string, PythonMapping>>& entries,
                                                  UtcTime now) {
  std::vector<TrackMapping> out;
  for (const auto& [id, p] : entries) {
    if (!p.name) continue;
    TrackMapping m;
    m.id = id;
    m.name = *p.name;
    if (p.tracks) m.tracks = *p.tracks;
    m.channel_prefix = p.channel_prefix.value_or(false);
    m.created_at = time_or(p.created_at, now);
    m.modified_at = time_or(p.modified_at, now);
    out.push_back(std::move(m));
  }
  return out;
}

bool run_migration(const std::filesystem::path& config_dir, AppSettings& settings,
                   const std::optional<std::filesystem::path>& home, const std::function<UtcTime()>& now) {
  const MigrationFlags old_flags = settings.migration_flags.value_or(MigrationFlags{});
  const bool old_completed = settings.migration_completed;

  MigrationSource src;
  try {
    src = read_migration_sources(home);
  } catch (const MigrationSourceError& e) {
    LOG_WARN(kTarget,
             fmt::format("Settings migration source-read failed (non-fatal, treating as no source data): {}", e.what()));
    // A failed read counts as no data, so the folder domain is still marked done below.
    src = MigrationSource{};
  }

  if (!old_flags.settings_dirs) {
    // A folder the user already has is never replaced.
    if (!settings.input_directory && src.input_directory) settings.input_directory = src.input_directory;
    if (!settings.output_directory && src.output_directory) settings.output_directory = src.output_directory;
  }

  bool mappings_done = true;
  // With no enciphered mappings, or the flag already set, the domain counts as done.
  if (src.mappings_v2 && !old_flags.mappings) mappings_done = migrate_mappings(config_dir, src, now);

  // Flags only move from false to true; a failed mappings domain stays open.
  settings.migration_flags = MigrationFlags{true, mappings_done};
  settings.migration_completed = old_completed || mappings_done;
  // Example: old flags {true, false}, completed false, and a failed mappings domain give flags
  // {true, false} and completed false; nothing changed, so false comes back and the next start
  // tries again.
  return !old_flags.settings_dirs || settings.migration_flags->mappings != old_flags.mappings ||
         settings.migration_completed != old_completed;
}

}  // namespace stemcard
