/*
 * Turns an import file into ParsedImport columns: a column's first row is its name and the next 32
 * rows fill its track slots. read_import_file takes the lower-case extension and reads at most
 * kMaxImportBytes plus one byte. It hands the bytes to parse_import_bytes, which calls parse_csv
 * or parse_workbook. Both keep at most kMaxRows rows and kMaxImportColumns columns, and wider
 * columns are only counted in unlisted_columns. Workbook cells go through cell_to_text, which
 * turns each cell kind into text and appends warnings to the caller's list in the order it meets
 * them.
 */
#include "track_mappings/import/parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "track_mappings/import/csv.h"
#include "util/json.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/text.h"

namespace stemcard::import {

// Only the last component counts, and only the text after its last dot: "Map.CSV" gives "csv",
// while "notes" and ".csv" give "". A tail that is not UTF-8 also gives "", which
// parse_import_bytes then refuses as an unsupported type.
std::string import_extension(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "..") return {};
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Placeholders are matched on the trimmed, lower-cased text, but the returned text keeps its case:
// " N/A " gives none, while " Kick In " gives "Kick In".
std::optional<std::string> normalize_track_cell(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  static const char* const kPlaceholders[] = {"-", "?", "na", "n/a", "\u2013", "\u2014", "null", "none"};
  std::string lower = text::to_lower(t);
  for (const char* p : kPlaceholders)
    if (lower == p) return std::nullopt;
  return std::string(t);
}

std::string number_text(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // Integral values print without a fraction, so 3.0 gives "3" and -0.0 gives "0". The bound
  // includes 2^63 itself, which no int64 can hold, hence the clamp below. 1e20 fails the bound and
  // is written in fixed form with all its digits.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= kTwo63) {
    std::int64_t i = v >= kTwo63 ? INT64_MAX : static_cast<std::int64_t>(v);
    return std::to_string(i);
  }
  char buf[400];  // the longest fixed form of a double is a few hundred digits
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// Both take a 1-based row and column letters counted from the top-left of the sheet's used
// rectangle; the date warning also takes the imported text.
constexpr const char* kDateWarning = "Cell at row {} column {} looked like a date \u2014 imported as text '{}'.";
constexpr const char* kErrorWarning = "Cell at row {} column {} had a spreadsheet error \u2014 imported as empty.";

// The name from a text cell (Cell::of_text), keeping what tells a cut name apart.
void set_name(ParsedColumn& col, Cell&& text) {
  // Cell::of_text turns an all-blank text into a single space, so this trim is what gives such a
  // header an empty name.
  col.name = std::string(text::trim(text.text));
  col.name_digest = std::move(text.long_digest);
}

std::string csv_error_text(const CsvReader::Result& r) {
  if (r.status == CsvReader::Status::NotUtf8)
    return fmt::format(
        "File is not valid UTF-8 at line {}. In Excel, save as 'CSV UTF-8' from File \u2192 Save As.", r.line);
  return fmt::format("Malformed CSV at line {}: expected {} columns, found {}.", r.line, r.expected, r.found);
}

ParsedImport parse_csv(std::string_view data) {
  if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  CsvReader reader(data, kMaxImportColumns);
  std::vector<std::vector<std::string>> records;
  std::size_t width = 0;  // every record has as many fields as the first
  // At most kMaxRows records are read, and any status other than End or Record among them fails
  // the whole file with csv_error_text.
  while (records.size() < kMaxRows) {
    auto r = reader.next();
    if (r.status == CsvReader::Status::End) break;
    if (r.status != CsvReader::Status::Record) throw ImportError(csv_error_text(r));
    if (records.empty()) width = r.field_count;
    records.push_back(std::move(r.fields));
  }
  ParsedImport out;
  // A 34th record, readable or not, only means data followed.
  if (records.size() == kMaxRows && reader.next().status != CsvReader::Status::End)
    out.warnings.push_back(kRowsIgnoredWarning);

  // Columns past the limit are counted, not built: a file 130 fields wide lists 100 columns and
  // reports 30 unlisted, so column_count() gives 130 and check_import_limits refuses the file. An
  // empty file leaves width at 0, so records[0] is never read.
  std::size_t listed = std::min(width, kMaxImportColumns);
  out.unlisted_columns = width - listed;
  for (std::size_t c = 0; c < listed; ++c) {
    ParsedColumn col;
    col.source_column_index = c;
    if (c < records[0].size()) set_name(col, Cell::of_text(records[0][c]));
    for (std::size_t r = 1; r < records.size(); ++r)
      if (c < records[r].size()) col.tracks[r - 1] = normalize_track_cell(Cell::of_text(records[r][c]).text);
    out.columns.push_back(std::move(col));
  }
  return out;
}

ParsedImport parse_workbook(std::string_view ext, std::string_view bytes) {
  std::unique_ptr<Workbook> book;
  try {
    book = ext == "xls" ? open_xls(bytes) : open_xlsx(bytes);
  } catch (const SheetError& e) {
    throw ImportError(fmt::format("Could not read Excel (.{}) file: {}", ext, e.what()));
  }
  std::string context = fmt::format("reading first sheet of .{}", ext);
  // As ImportError defines it, the context becomes the shown text and the specific reason is kept
  // in cause.
  if (book->sheet_count() == 0) throw ImportError(context, "Workbook has no sheets.");
  ParsedImport out;
  if (book->sheet_count() > 1) out.warnings.push_back("Only the first sheet was imported. Other sheets were ignored.");
  SheetRange range;
  try {
    range = book->read_first_sheet(kMaxRows, kMaxImportColumns);
  } catch (const SheetError& e) {
    throw ImportError(context,
                      fmt::format("Failed to read sheet '{}': {}", text::cut(book->first_sheet_name()), e.what()));
  }
  out.columns = cell_to_text(range, out.warnings);
  // width counts every used column while columns holds only the kept ones, matching how
  // unlisted_columns is set in parse_csv.
  out.unlisted_columns = range.width - out.columns.size();
  return out;
}

}  // namespace

std::vector<ParsedColumn> cell_to_text(const SheetRange& range, std::vector<std::string>& warnings) {
  using K = Cell::Kind;
  if (range.height > kMaxRows) warnings.push_back(kRowsIgnoredWarning);
  // The least of the three bounds, so range.at is only asked for rows that were kept; the warning
  // above still uses the full height.
  std::size_t rows = std::min({range.height, kMaxRows, range.kept_rows()});
  std::vector<ParsedColumn> columns;
  columns.reserve(range.kept_cols());
  for (std::size_t c = 0; c < range.kept_cols(); ++c) {
    ParsedColumn col;
    col.source_column_index = c;
    if (rows > 0) {
      const Cell& h = range.at(0, c);
      switch (h.kind) {
        case K::Int: col.name = std::to_string(h.integer); break;
        case K::Float: set_name(col, Cell::of_text(number_text(h.number))); break;
        case K::Text: set_name(col, Cell(h)); break;
        case K::Bool: col.name = h.boolean ? "TRUE" : "FALSE"; break;
        case K::DateTime: col.name = serial_to_iso(h.number, h.date1904).value_or(""); break;
        case K::DateTimeIso:
        case K::DurationIso: {
          // The text unchanged, unless it is too long to be a name whatever its spaces.
          Cell kept = Cell::of_text(h.text);
          if (kept.long_digest.empty())
            col.name = h.text;
          else
            set_name(col, std::move(kept));
          break;
        }
        case K::Error:
        case K::Empty: break;
      }
    }
    for (std::size_t r = 1; r < rows; ++r) {
      const Cell& cell = range.at(r, c);
      auto& slot = col.tracks[r - 1];
      // Turns the range-relative index back into a 1-based row, so tracks[0] is reported as row 2.
      std::size_t row_number = r + 1;
      switch (cell.kind) {
        case K::Int: slot = std::to_string(cell.integer); break;
        case K::Float: slot = number_text(cell.number); break;
        case K::Text: slot = normalize_track_cell(cell.text); break;
        case K::Bool: slot = cell.boolean ? "TRUE" : "FALSE"; break;
        case K::DateTime:
          // A serial that serial_to_iso refuses falls back to its number text; either way the user
          // is told the cell was read as a date.
          slot = serial_to_iso(cell.number, cell.date1904).value_or(number_text(cell.number));
          warnings.push_back(fmt::format(kDateWarning, row_number, column_letters(c), text::cut(*slot)));
          break;
        case K::DateTimeIso:
          slot = cell.text;
          warnings.push_back(fmt::format(kDateWarning, row_number, column_letters(c), text::cut(*slot)));
          break;
        case K::DurationIso: slot = cell.text; break;
        case K::Error: warnings.push_back(fmt::format(kErrorWarning, row_number, column_letters(c))); break;
        case K::Empty: break;
      }
    }
    columns.push_back(std::move(col));
  }
  return columns;
}

ParsedImport parse_import_bytes(std::string_view extension, std::string_view bytes) {
  if (extension == "csv") return parse_csv(bytes);
  if (extension == "xls" || extension == "xlsx") return parse_workbook(extension, bytes);
  throw ImportError(fmt::format("Unsupported file type '.{}'. Choose a .csv, .xls, or .xlsx file.", extension));
}

namespace {

// Reads a regular file whole, refusing anything past the size limit: a FIFO or device
// named like an import file must neither block nor fill memory.
std::string read_limited(const std::filesystem::path& path) {
  auto fail = [&](const std::string& reason) {
    return ImportError(fmt::format("Failed to read file '{}': {}", path.string(), reason));
  };
  files::RegularFile file = files::open_regular(path);
  // A folder is refused like any other file that is not regular.
  if (!file.fd) throw fail(file.error && file.error != EISDIR ? os_error_text(file.error) : "not a regular file");
  const int fd = file.fd.get();
  const struct stat& st = file.st;
  std::string data;
  // The buffer starts at the reported size plus one byte, capped at the limit plus one. The extra
  // byte lets a read past the reported end show that the size was wrong.
  data.resize(static_cast<std::size_t>(std::min<off_t>(st.st_size, kMaxImportBytes)) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer doubles, up to kMaxImportBytes + 1 bytes; once a buffer of that size is full,
    // at least one byte is too many, so reading stops. A file that reports 0 bytes grows through
    // sizes of 1, 2, 4 and so on.
    if (got == data.size()) {
      if (data.size() > kMaxImportBytes) break;
      data.resize(std::min<std::size_t>(data.size() * 2, kMaxImportBytes + 1));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // got never exceeds the limit by more than one byte, so the size shown is the larger of got and
  // st_size: a 50 MiB file shows as "50.0 MB".
  if (got > kMaxImportBytes)
    throw ImportError(fmt::format("File is too large ({:.1f} MB). Maximum is 10 MB.",
                                  static_cast<double>(std::max<std::uint64_t>(st.st_size, got)) / 1048576.0));
  data.resize(got);
  return data;
}

}  // namespace

ParsedImport read_import_file(const std::filesystem::path& path) {
  std::string ext = import_extension(path);
  // The file is read before its extension is checked, so a read failure is reported ahead of an
  // unsupported type.
  std::string bytes = read_limited(path);
  return parse_import_bytes(ext, bytes);
}

}  // namespace stemcard::import
