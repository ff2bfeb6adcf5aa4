#pragma once
// Reading an import file (CSV, XLS, XLSX) into columns: row 1 holds a mapping's name,
// rows 2..33 the track names of slots 1..32. Decides nothing about mappings or the store.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "track_mappings/import/sheet.h"

namespace stemcard::import {

inline constexpr std::size_t kSlots = 32;
inline constexpr std::size_t kMaxRows = kSlots + 1;  // header + 32 track rows

// The largest import file (10 MiB).
inline constexpr std::size_t kMaxImportBytes = 10u << 20;
// The most columns (mappings) one import takes.
inline constexpr std::size_t kMaxImportColumns = 100;

inline constexpr const char* kRowsIgnoredWarning = "Rows beyond row 33 were ignored.";

// A name, and a track from a text, is kept as a text cell keeps it (Cell::of_text): past
// kKeptTextChars code points it is cut, since no check accepts it.
struct ParsedColumn {
  std::string name;                                    // trimmed header text; empty without one
  std::array<std::optional<std::string>, kSlots> tracks;  // slot i+1 from row i+2
  std::size_t source_column_index = 0;
  std::string name_digest;  // when `name` is cut: Cell::long_digest of the whole name
};

struct ParsedImport {
  std::vector<ParsedColumn> columns;  // element k has source_column_index k
  std::vector<std::string> warnings;  // in the order they arose
  // Columns past the first kMaxImportColumns are counted, not read: such a file is refused
  // whole, and its claimed width must not cost memory.
  std::size_t unlisted_columns = 0;

  std::size_t column_count() const { return columns.size() + unlisted_columns; }
};

// A failed read. what() is the outermost text (the one answers show); a context raised
// over a cause keeps the cause for logs and tests.
struct ImportError : std::runtime_error {
  explicit ImportError(std::string text, std::string cause_text = {})
      : std::runtime_error(std::move(text)), cause(std::move(cause_text)) {}
  std::string cause;
};

// Throws ImportError.
ParsedImport read_import_file(const std::filesystem::path& path);
// The same on bytes already read, by lower-case extension ("csv", "xls", "xlsx").
ParsedImport parse_import_bytes(std::string_view extension, std::string_view bytes);

// Converts the kept columns of a sheet's used rectangle; appends warnings.
std::vector<ParsedColumn> cell_to_text(const SheetRange& range, std::vector<std::string>& warnings);

// Trimmed text, or none when blank or a placeholder ("-", "n/a", "none", …).
std::optional<std::string> normalize_track_cell(std::string_view text);

// A spreadsheet number as text: integral values (|v| <= 2^63) as a decimal integer,
// others as the shortest round-trip digits without an exponent.
std::string number_text(double v);

// The lower-case extension of the path's last component ("" when it has none).
std::string import_extension(const std::filesystem::path& path);

}  // namespace stemcard::import
