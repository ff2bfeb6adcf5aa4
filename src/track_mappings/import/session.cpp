/*
 * Judges parsed import columns against the stored mappings and applies the user's choices.
 * build_import_preview gives each column one status. A repeated name or a failed validation makes
 * it Invalid, a stored mapping with the same trimmed name ignoring case makes it a Conflict, and
 * anything else is Ok. apply_import_actions repeats that judgement against the store as it is at
 * apply time, collects the chosen changes, validates them all, and only then writes them in one
 * modify_store call. The rest writes the example CSV and converts previews, results and chosen
 * actions to and from JSON.
 */
#include "track_mappings/import/session.h"

#include <cstdio>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "commands/decode.h"
#include "track_mappings/mapping.h"
#include "track_mappings/store.h"
#include "util/os_error.h"
#include "util/text.h"

namespace stemcard::import {
namespace {

TrackList column_tracks(const ParsedColumn& col) {
  TrackList list(kSlots);
  for (std::size_t i = 0; i < kSlots; ++i)
    if (col.tracks[i]) list[i] = *col.tracks[i];
  return list;
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text cut on reading must be one that no check accepts.
static_assert(kKeptTextChars >= kMaxMappingNameChars && kKeptTextChars >= kMaxTrackNameChars);

}  // namespace

// column_count() includes the columns the parser only counted, so a file that is too wide is
// refused here even though their cells were never read.
void check_import_limits(const ParsedImport& parsed) {
  if (parsed.column_count() > kMaxImportColumns)
    throw ImportError(fmt::format("File contains {} mappings; the maximum is {}.", parsed.column_count(),
                                  kMaxImportColumns));
  bool named = false;
  // Names are trimmed again because a DateTimeIso header keeps its text unchanged.
  for (const auto& c : parsed.columns) named = named || !text::trim(c.name).empty();
  if (!named) throw ImportError("No mappings found in this file.");
}

ImportPreview build_import_preview(const ParsedImport& parsed, const std::filesystem::path& store_file) {
  std::vector<TrackMapping> stored = list_mappings_sorted(MappingStore::from_file(store_file));
  ImportPreview out;
  // A cut name (too long, so shown cut) is told apart by the digest of its whole text.
  std::set<std::string> seen, seen_cut;
  for (const auto& col : parsed.columns) {
    PreviewRow row;
    row.source_column_index = col.source_column_index;
    row.mapping_name = std::string(text::trim(col.name));
    TrackList tracks = column_tracks(col);
    row.named_track_count = named_track_count(tracks);
    std::string key = text::to_lower(row.mapping_name);
    // Names are compared lower-cased, so "Drums" and "DRUMS" collide. A cut name is keyed in a set
    // of its own by its digest, which is taken on the lower-cased whole text, so two long names
    // that share only their first kKeptTextChars characters are not taken for twins.
    auto& names = col.name_digest.empty() ? seen : seen_cut;
    // Every name enters the set before its own checks, so a name first seen in an
    // invalid column still makes its later twins duplicates.
    if (!key.empty() && !names.insert(col.name_digest.empty() ? key : col.name_digest).second) {
      row.status.kind = RowStatus::Kind::Invalid;
      row.status.reason = fmt::format("Duplicate of mapping '{}' earlier in this file", row.mapping_name);
    } else if (auto problem = validate_track_mapping(row.mapping_name, tracks)) {
      row.status.kind = RowStatus::Kind::Invalid;
      row.status.reason = *problem;
    } else {
      // The first stored mapping whose trimmed, lower-cased name matches supplies the id to
      // overwrite.
      for (const auto& m : stored) {
        if (text::to_lower(text::trim(m.name)) == key) {
          row.status.kind = RowStatus::Kind::Conflict;
          row.status.existing_id = m.id;
          break;
        }
      }
    }
    out.rows.push_back(std::move(row));
  }
  out.warnings = parsed.warnings;
  return out;
}

ApplyResult apply_import_actions(const ParsedImport& parsed, const std::map<std::size_t, ImportAction>& actions,
                                 const std::filesystem::path& config_dir) {
  MappingStore store(config_dir);
  // The store may have changed since the preview: judge the columns again.
  ImportPreview fresh = build_import_preview(parsed, store.path());

  struct Change {
    bool overwrite;
    std::string existing_id, name;
    TrackList tracks;
  };
  std::vector<Change> pending;
  ApplyResult result;
  for (const auto& row : fresh.rows) {
    auto act = actions.find(row.source_column_index);
    // Overwrite means import: on an Ok row it creates a new mapping, and on a Conflict row it
    // replaces the stored one. A column with no action, with Skip, or with an Invalid status is
    // only counted as skipped.
    bool overwrite = act != actions.end() && act->second == ImportAction::Overwrite;
    if (!overwrite || row.status.kind == RowStatus::Kind::Invalid) {
      ++result.skipped;
      continue;
    }
    const ParsedColumn* col = nullptr;
    for (const auto& c : parsed.columns)
      if (c.source_column_index == row.source_column_index) col = &c;
    if (!col)
      throw Failure(
          fmt::format("Internal error: preview row {} has no matching parsed column", row.source_column_index));
    pending.push_back(
        {row.status.kind == RowStatus::Kind::Conflict, row.status.existing_id, row.mapping_name, column_tracks(*col)});
  }
  // Every change is validated before the store is touched, so one bad column stops the whole
  // apply.
  for (const auto& c : pending)
    if (auto problem = validate_track_mapping(c.name, c.tracks)) throw Failure(*problem);
  if (pending.empty()) return result;

  try {
    modify_store(store, [&](StoredData& data) {
      for (const auto& c : pending) {
        if (!c.overwrite) {
          // Uniqueness is checked against the map as the earlier entries of this loop have already
          // changed it.
          if (auto taken = check_mapping_name_unique(data.mappings, c.name)) throw Failure(*taken);
          TrackMapping m = new_track_mapping(c.name, c.tracks, false);
          data.mappings[m.id] = m;
          ++result.created;
        } else {
          // The mapping being overwritten is left out of the check, so it can keep its own name,
          // for example in different letter case.
          if (auto taken = check_mapping_name_unique(data.mappings, c.name, c.existing_id)) throw Failure(*taken);
          auto it = data.mappings.find(c.existing_id);
          // data comes from modify_store, not from the fresh preview's read, so the mapping to
          // overwrite may be gone.
          if (it == data.mappings.end())
            throw Failure(fmt::format("Mapping to overwrite no longer exists (id: {})", c.existing_id));
          it->second.name = c.name;
          it->second.channel_prefix = false;
          set_mapping_tracks(it->second, c.tracks);
          ++result.overwritten;
        }
      }
    });
  } catch (const StoreError& e) {
    // Store errors are rethrown as Failure, so callers catch a std::runtime_error for every
    // failure.
    throw Failure(e.what());
  }
  return result;
}

namespace {

// A field in double quotes only when it needs them.
std::string csv_field(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    // A double quote is doubled inside the quoted field: He said "hi" becomes "He said ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Three sample mappings: a short one, an almost full one and one with gaps.
const std::vector<std::vector<const char*>>& template_columns() {
  // Entry 0 of each column is its header. The second column fills all 32 slots, and the empty
  // strings in the third leave gaps.
  static const std::vector<std::vector<const char*>> columns = {
      {"Small Band", "Drums L", "Drums R", "Guitar L", "Guitar R", "Keys L", "Keys R", "Bass", "Vox Anna",
       "Vox Ben", "Vox Back"},
      {"Full Band",         "Kick In",      "Kick Out",     "Snare Top",   "Snare Bottom", "Rack Tom Hi",
       "Rack Tom Lo",       "Floor Tom Hi", "Floor Tom Lo", "Hi-Hat",      "Ride",         "Overheads L",
       "Overheads R",       "Bass Amp",     "Bass DI",      "Elec Guit Amp 57",            "Elec Guit Amp 421",
       "Ac Guit DI L",      "Ac Guit DI R", "Nord L",       "Nord R",      "Hammond L",    "Hammond R",
       "Anna Vocal",        "Ben Vocal",    "Cleo Vocal",   "Dan Vocal",   "Eva Vocal",    "Ambient L",
       "Ambient R",         "Talkback 1",   "Talkback 2"},
      {"Acoustic Trio", "Contrabass", "", "Guitar DI", "Violin DI", "Mandolin DI", "", "Anna Vocal", "Ben Vocal",
       "Cleo Vocal", "", "Ambient"},
  };
  return columns;
}

}  // namespace

void write_template_file(const std::filesystem::path& path) {
  // The "e" flag is the glibc extension that opens the file close-on-exec.
  std::FILE* f = std::fopen(path.c_str(), "we");
  if (!f) throw Failure(fmt::format("Failed to create template file at '{}'", path.string()));
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f) std::fclose(f);
    }
  } closer{f};
  const auto& cols = template_columns();
  // Each of the kMaxRows lines has one field per column, even past a column's end, so every record
  // is as wide as the header.
  for (std::size_t row = 0; row < kMaxRows; ++row) {
    std::string line;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      if (c) line += ',';
      if (row < cols[c].size()) line += csv_field(cols[c][row]);
    }
    line += '\n';
    if (std::fputs(line.c_str(), f) == EOF) {
      throw Failure(row == 0 ? std::string("Failed to write template header row")
                             : fmt::format("Failed to write template row {}", row + 1));
    }
  }
  int flushed = std::fflush(f);
  int closed = std::fclose(f);
  // Cleared so that the guard does not close the file a second time.
  closer.f = nullptr;
  if (flushed != 0 || closed != 0) throw Failure("Failed to flush template file to disk");
}

Json import_preview_to_json(const std::string& session_id, const ImportPreview& preview) {
  Json rows = Json::array();
  for (const auto& r : preview.rows) {
    Json status;
    switch (r.status.kind) {
      case RowStatus::Kind::Ok: status = {{"kind", "ok"}}; break;
      case RowStatus::Kind::Conflict: status = {{"kind", "conflict"}, {"existing_id", r.status.existing_id}}; break;
      case RowStatus::Kind::Invalid: status = {{"kind", "invalid"}, {"reason", r.status.reason}}; break;
    }
    rows.push_back({{"source_column_index", r.source_column_index},
                    {"mapping_name", r.mapping_name},
                    {"named_track_count", r.named_track_count},
                    {"status", status},
                    {"default_action", "skip"}});
  }
  return {{"session_id", session_id}, {"rows", rows}, {"warnings", preview.warnings}};
}

Json apply_result_to_json(const ApplyResult& r, const std::vector<std::string>& warnings) {
  return {{"created_count", r.created},
          {"overwritten_count", r.overwritten},
          {"skipped_count", r.skipped},
          {"warnings", warnings}};
}

std::map<std::size_t, ImportAction> import_actions_from_json(const Json& v, std::size_t* count) {
  if (!v.is_array()) decode::invalid_type(v, "a sequence");
  std::map<std::size_t, ImportAction> out;
  for (const auto& item : v) {
    decode::RecordReader rec(item, "ImportRowAction", {"source_column_index", "action"});
    std::size_t index = decode::usize(rec.require("source_column_index"));
    std::string action = decode::enum_variant(rec.require("action"), "ImportAction", {"skip", "overwrite"});
    // A repeated source_column_index keeps its last action.
    out[index] = action == "overwrite" ? ImportAction::Overwrite : ImportAction::Skip;
  }
  // count reports the number of items read, which exceeds the map's size when indexes repeat.
  if (count) *count = v.size();
  return out;
}

}  // namespace stemcard::import
