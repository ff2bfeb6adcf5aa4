#pragma once
// Typed cells of a spreadsheet and the workbook readers (XLSX, XLS) that give the used
// rectangle of one sheet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard::import {

struct Cell {
  enum class Kind { Empty, Int, Float, Text, Bool, DateTime, DateTimeIso, DurationIso, Error };
  Kind kind = Kind::Empty;
  std::int64_t integer = 0;
  double number = 0;      // Float; DateTime: the serial value
  bool date1904 = false;  // DateTime: the workbook's date system
  bool boolean = false;
  // Text: as of_text keeps it; DateTimeIso, DurationIso; Error: its code ("#DIV/0!").
  std::string text;
  // Text cut by of_text: a digest of the whole trimmed text in lower case, which tells two
  // long texts apart without keeping either.
  std::string long_digest;

  // A text cell holds only what the checks and the preview use: the text trimmed, and cut
  // (text::cut) past kKeptTextChars code points, more than any name may have. White space
  // alone keeps one space, so the cell still holds a value; an empty text is an empty cell.
  // Costs the text's length once; the cell then costs a bounded amount wherever it is copied.
  static Cell of_text(std::string_view s);
  static Cell of_float(double v) {
    Cell c;
    c.kind = Kind::Float;
    c.number = v;
    return c;
  }
  static Cell of_bool(bool b) {
    Cell c;
    c.kind = Kind::Bool;
    c.boolean = b;
    return c;
  }
  static Cell of_error(std::string code) {
    Cell c;
    c.kind = Kind::Error;
    c.text = std::move(code);
    return c;
  }
};

// Code points of a text cell kept whole; a longer one is only ever refused as too long.
inline constexpr std::size_t kKeptTextChars = 100;

// The smallest rectangle holding every non-empty cell of a sheet. Only its first
// `kept_cols()` columns of its first `kept_rows()` rows are kept (at most what an import
// uses): the rest is only measured.
struct SheetRange {
  std::size_t width = 0, height = 0;
  std::size_t max_kept_cols = SIZE_MAX;
  std::vector<Cell> cells;  // row-major, kept rows and columns only

  std::size_t kept_cols() const { return std::min(width, max_kept_cols); }
  std::size_t kept_rows() const { return kept_cols() ? cells.size() / kept_cols() : 0; }
  const Cell& at(std::size_t row, std::size_t col) const { return cells[row * kept_cols() + col]; }
};

// Collects cells at absolute sheet positions in any order, keeping only the first
// `keep_rows` rows and `keep_cols` columns of the final rectangle, so memory stays bounded
// whatever positions the sheet names.
class RangeBuilder {
 public:
  RangeBuilder(std::size_t keep_rows, std::size_t keep_cols) : keep_rows_(keep_rows), keep_cols_(keep_cols) {}
  void add(std::uint32_t row, std::uint32_t col, Cell cell);
  SheetRange finish() &&;

 private:
  // Widens the rectangle by a cell that holds a value; true when that cell is kept.
  bool widen(std::uint32_t row, std::uint32_t col);

  std::size_t keep_rows_, keep_cols_;
  bool any_ = false;
  std::uint32_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  std::map<std::uint32_t, std::map<std::uint32_t, Cell>> kept_;
};

// Strings in one buffer: millions of (mostly empty) strings cost a few bits each rather
// than an object each.
class StringTable {
 public:
  void push_back(std::string_view s);
  std::size_t size() const { return count_; }
  std::string_view operator[](std::size_t i) const;

 private:
  std::string chars_;
  std::vector<std::uint64_t> nonempty_;  // one bit per string
  std::vector<std::uint32_t> rank_;      // non-empty strings before each word of nonempty_
  std::vector<std::uint32_t> ends_;      // end in chars_ of each non-empty string
  std::size_t count_ = 0;
};

// A workbook's shared strings as text cells (Cell::of_text), each made once when read: a
// string named by thousands of cells, or by one cell written again and again, is neither
// copied whole nor trimmed again for each.
class SharedStrings {
 public:
  void push_back(std::string_view s);
  std::size_t size() const { return texts_.size(); }
  Cell cell(std::size_t i) const;

 private:
  StringTable texts_;
  std::map<std::size_t, std::string> long_digests_;  // of the cut ones
};

// 0 -> "A", 25 -> "Z", 26 -> "AA", 702 -> "AAA".
std::string column_letters(std::uint64_t index);
// "A1" for row 0, column 0.
std::string cell_name(std::uint64_t row, std::uint64_t col);

// How a number format shows a number.
enum class NumberFormatKind { Number, DateTime, Duration };
// Built-in format ids shared by both file formats (14..22 and 45..47 are dates and times).
NumberFormatKind builtin_format_kind(unsigned id);
// A format code such as "yyyy-mm-dd", "[h]:mm" or "0.00": date and time tokens outside
// quoted text, escapes and brackets make a date; elapsed-time brackets a duration.
NumberFormatKind format_code_kind(std::string_view code);
// A numeric cell value shown through a format of that kind.
Cell number_cell(double v, NumberFormatKind kind, bool date1904);

// "%Y-%m-%dT%H:%M:%S" of a date serial (rounded to the second), or none when it names no
// calendar date-time (negative, past year 9999, or the 1900 system's 29 February).
std::optional<std::string> serial_to_iso(double serial, bool date1904);

// A failure of a workbook reader; what() is the reader's own error text.
struct SheetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Workbook {
 public:
  virtual ~Workbook() = default;
  // Only the first sheet is ever read: the others are counted, not kept (an XLSX
  // workbook's list is read only as far as a second sheet, so its count stops at 2).
  virtual std::size_t sheet_count() const = 0;
  virtual const std::string& first_sheet_name() const = 0;
  // Throws SheetError.
  virtual SheetRange read_first_sheet(std::size_t keep_rows, std::size_t keep_cols) = 0;
};

// Bounds on what an XLSX package may inflate to (a small file can hold a zip bomb).
struct XlsxLimits {
  // Every entry as the package declares it, read or not.
  std::uint64_t max_part_bytes = 64ull << 20;
  std::uint64_t max_total_bytes = 160ull << 20;
  // The parts actually parsed, as they inflate. XML of tiny elements parses at some
  // 50 MB/s, so these keep any file's answer well under a second; a sheet of track
  // names is a few hundred KB.
  std::uint64_t max_read_part_bytes = 16ull << 20;
  std::uint64_t max_read_total_bytes = 20ull << 20;
};

// Open a workbook from the file's bytes (which must outlive it). Throw SheetError.
std::unique_ptr<Workbook> open_xlsx(std::string_view bytes, XlsxLimits limits = {});
std::unique_ptr<Workbook> open_xls(std::string_view bytes);

}  // namespace stemcard::import
