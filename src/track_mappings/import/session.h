#pragma once
// Import sessions: a previewed file kept between the preview and the apply, and the
// commands' logic around them (judging columns, applying choices, the template file).
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "track_mappings/import/parse.h"
#include "util/json.h"

namespace stemcard {

struct ImportSession {
  import::ParsedImport parsed;
};

namespace import {

struct RowStatus {
  enum class Kind { Ok, Conflict, Invalid };
  Kind kind = Kind::Ok;
  std::string existing_id;  // Conflict
  std::string reason;       // Invalid
};

struct PreviewRow {
  std::size_t source_column_index = 0;
  std::string mapping_name;  // trimmed
  std::size_t named_track_count = 0;
  RowStatus status;
};

struct ImportPreview {
  std::vector<PreviewRow> rows;
  std::vector<std::string> warnings;
};

enum class ImportAction { Skip, Overwrite };

struct ApplyResult {
  std::size_t created = 0, overwritten = 0, skipped = 0;
};

// Judges every column against the validation rules, the names earlier in the file and the
// mappings stored in `store_file`.
ImportPreview build_import_preview(const ParsedImport& parsed, const std::filesystem::path& store_file);

// Checks a freshly read file against the preview's limits (column count, a named column).
// Throws ImportError.
void check_import_limits(const ParsedImport& parsed);

// Re-judges the session against the store as it is now and makes the chosen changes in
// one save. Actions for unknown columns are ignored; the last action for a column counts.
// Throws std::runtime_error with the failure text; the store is then unchanged.
ApplyResult apply_import_actions(const ParsedImport& parsed, const std::map<std::size_t, ImportAction>& actions,
                                 const std::filesystem::path& config_dir);

// Writes the example file. Throws std::runtime_error with the step's failure text.
void write_template_file(const std::filesystem::path& path);

// JSON forms of the replies.
Json import_preview_to_json(const std::string& session_id, const ImportPreview& preview);
Json apply_result_to_json(const ApplyResult& r, const std::vector<std::string>& warnings);
// The `actions` argument; throws decode::DecodeError.
std::map<std::size_t, ImportAction> import_actions_from_json(const Json& v, std::size_t* count = nullptr);

}  // namespace import
}  // namespace stemcard
