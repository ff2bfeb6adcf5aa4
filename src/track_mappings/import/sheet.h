#pragma once
// Typed cells of a spreadsheet and the workbook readers (XLSX, XLS) that give the used
// rectangle of one sheet.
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
  std::string text;  // Text, DateTimeIso, DurationIso; Error: its code ("#DIV/0!")

  static Cell of_text(std::string s) {
    Cell c;
    c.kind = Kind::Text;
    c.text = std::move(s);
    return c;
  }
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

// The smallest rectangle holding every non-empty cell of a sheet. Only its first
// `cells.size() / width` rows are kept (at most the rows an import uses).
struct SheetRange {
  std::size_t width = 0, height = 0;
  std::vector<Cell> cells;  // row-major, kept rows only

  std::size_t kept_rows() const { return width ? cells.size() / width : 0; }
  const Cell& at(std::size_t row, std::size_t col) const { return cells[row * width + col]; }
};

// Collects cells at absolute sheet positions in any order, keeping only the first
// `keep_rows` rows of the final rectangle, so memory stays bounded by the sheet's width.
class RangeBuilder {
 public:
  explicit RangeBuilder(std::size_t keep_rows) : keep_rows_(keep_rows) {}
  void add(std::uint32_t row, std::uint32_t col, Cell cell);
  SheetRange finish() &&;

 private:
  std::size_t keep_rows_;
  bool any_ = false;
  std::uint32_t min_row_ = 0, max_row_ = 0, min_col_ = 0, max_col_ = 0;
  std::map<std::uint32_t, std::map<std::uint32_t, Cell>> kept_;
};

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
  // In workbook order.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // Throws SheetError.
  virtual SheetRange read_sheet(std::string_view name, std::size_t keep_rows) = 0;
};

// Bounds on what an XLSX package may inflate to (a small file can hold a zip bomb).
struct XlsxLimits {
  std::uint64_t max_part_bytes = 64ull << 20;
  std::uint64_t max_total_bytes = 160ull << 20;
};

// Open a workbook from the file's bytes (which must outlive it). Throw SheetError.
std::unique_ptr<Workbook> open_xlsx(std::string_view bytes, XlsxLimits limits = {});
std::unique_ptr<Workbook> open_xls(std::string_view bytes);

}  // namespace stemcard::import
