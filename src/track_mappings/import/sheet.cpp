/*
 * Holds the cell model the sheet readers build and the text and date helpers the import uses.
 * Cell::of_text trims text and cuts it to kKeptTextChars, keeping a SHA-256 of the whole
 * lower-cased text when it cuts. SharedStrings stores such cells by index. RangeBuilder follows
 * the bounding rectangle of all non-empty cells while keeping only a band from its top-left
 * corner, and finish turns this into a SheetRange. The remaining helpers pack strings, name
 * columns, classify number formats and turn day serials into ISO text.
 */
#include "track_mappings/import/sheet.h"

#include <bit>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <glib.h>

#include "util/text.h"

namespace stemcard::import {
namespace {

// SHA-256 of the text in lower case, lowered a piece at a time so that a text of megabytes
// is not copied whole. Pieces end before a byte that starts a character, so each lowers as
// it would within the whole.
std::string lower_digest(std::string_view s) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t end = std::min(s.size(), at + kPiece);
    // Steps back over at most three continuation bytes (10xxxxxx), the most a UTF-8 character has,
    // and never down to an empty piece, so each piece ends before a lead byte.
    for (std::size_t back = 0; back < 3 && end < s.size() && end > at + 1 &&
                               (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
         ++back)
      --end;
    std::string lower = text::to_lower(s.substr(at, end - at));
    g_checksum_update(sum, reinterpret_cast<const guchar*>(lower.data()), static_cast<gssize>(lower.size()));
    at = end;
  }
  // GLib owns the returned hex string, so it is copied before the checksum is freed.
  std::string out = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return out;
}

}  // namespace

Cell Cell::of_text(std::string_view s) {
  Cell c;
  if (s.empty()) return c;
  c.kind = Kind::Text;
  std::string_view t = text::trim(s);
  // An all-blank text becomes a single space: still a Text cell that RangeBuilder::add counts, yet
  // blank after any later trim.
  if (t.empty()) {
    c.text = " ";
  } else {
    c.text = text::cut(t, kKeptTextChars);
    if (c.text != t) c.long_digest = lower_digest(t);
  }
  return c;
}

void SharedStrings::push_back(std::string_view s) {
  Cell c = Cell::of_text(s);
  if (!c.long_digest.empty()) long_digests_[texts_.size()] = std::move(c.long_digest);
  texts_.push_back(c.text);
}

Cell SharedStrings::cell(std::size_t i) const {
  Cell c;
  std::string_view t = texts_[i];
  // Only a text that was stored empty becomes an Empty cell, since push_back turns a blank one
  // into a space.
  if (t.empty()) return c;
  c.kind = Cell::Kind::Text;
  c.text = t;
  if (auto d = long_digests_.find(i); d != long_digests_.end()) c.long_digest = d->second;
  return c;
}

void RangeBuilder::add(std::uint32_t row, std::uint32_t col, Cell cell) {
  // A cell that holds nothing (styled but blank, or an empty string) does not widen the range.
  if (cell.kind == Cell::Kind::Empty || (cell.kind == Cell::Kind::Text && cell.text.empty())) return;
  if (widen(row, col)) kept_[row][col] = std::move(cell);
}

// The kept band runs keep_rows_ rows and keep_cols_ columns from the current top-left corner and
// moves only up and left, so a cell left outside never comes back in. With keep_rows_ at 33, a
// first cell at row 40 keeps rows 40..72. A later cell at row 10 moves the band to 10..42 and
// drops the stored rows from 43 on.
bool RangeBuilder::widen(std::uint32_t row, std::uint32_t col) {
  if (!any_) {
    any_ = true;
    min_row_ = max_row_ = row;
    min_col_ = max_col_ = col;
  } else {
    max_row_ = std::max(max_row_, row);
    max_col_ = std::max(max_col_, col);
    if (row < min_row_) {
      min_row_ = row;
      // Rows now past the kept band are no longer needed.
      kept_.erase(kept_.lower_bound(static_cast<std::uint32_t>(
                      std::min<std::uint64_t>(std::uint64_t{min_row_} + keep_rows_, UINT32_MAX))),
                  kept_.end());
    }
    if (col < min_col_) {
      min_col_ = col;
      auto past = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{min_col_} + keep_cols_, UINT32_MAX));
      for (auto& [r, cols] : kept_) cols.erase(cols.lower_bound(past), cols.end());
    }
  }
  return std::uint64_t{row} < std::uint64_t{min_row_} + keep_rows_ &&
         std::uint64_t{col} < std::uint64_t{min_col_} + keep_cols_;
}

SheetRange RangeBuilder::finish() && {
  SheetRange r;
  r.max_kept_cols = keep_cols_;
  if (!any_) return r;
  // width and height describe the whole used rectangle, while cells holds only the kept band,
  // row-major with kept_cols() cells per row.
  r.width = std::size_t{max_col_} - min_col_ + 1;
  r.height = std::size_t{max_row_} - min_row_ + 1;
  std::size_t rows = std::min(r.height, keep_rows_), cols = r.kept_cols();
  r.cells.resize(rows * cols);
  for (auto& [row, row_cells] : kept_) {
    if (row - min_row_ >= rows) continue;
    for (auto& [col, cell] : row_cells)
      if (col - min_col_ < cols) r.cells[(row - min_row_) * cols + (col - min_col_)] = std::move(cell);
  }
  return r;
}

void StringTable::push_back(std::string_view s) {
  // Each block of 64 entries gets a bit word marking its non-empty strings and the count of
  // non-empty strings before the block; an empty string takes only its bit.
  if (count_ % 64 == 0) {
    nonempty_.push_back(0);
    rank_.push_back(static_cast<std::uint32_t>(ends_.size()));
  }
  if (!s.empty()) {
    if (chars_.size() + s.size() > UINT32_MAX) throw SheetError("string table too large");
    nonempty_.back() |= std::uint64_t{1} << (count_ % 64);
    chars_.append(s);
    ends_.push_back(static_cast<std::uint32_t>(chars_.size()));
  }
  ++count_;
}

std::string_view StringTable::operator[](std::size_t i) const {
  std::uint64_t word = nonempty_[i / 64], bit = std::uint64_t{1} << (i % 64);
  if (!(word & bit)) return {};
  // The block's rank plus the set bits below i gives the string's place among the non-empty ones.
  // For "a", "", "bc" the bits are 101; i = 2 gives k = 1, and the text runs from ends_[0] = 1 to
  // ends_[1] = 3, which is "bc".
  std::size_t k = rank_[i / 64] + static_cast<std::size_t>(std::popcount(word & (bit - 1)));
  std::size_t begin = k ? ends_[k - 1] : 0;
  return std::string_view(chars_).substr(begin, ends_[k] - begin);
}

std::string column_letters(std::uint64_t index) {
  std::string out;
  // Bijective base 26: index 0 gives "A", 25 gives "Z" and 26 gives "AA", since n = 27 writes 'A'
  // and then n = 1 writes another 'A'.
  for (std::uint64_t n = index + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), char('A' + (n - 1) % 26));
  return out;
}

std::string cell_name(std::uint64_t row, std::uint64_t col) { return column_letters(col) + std::to_string(row + 1); }

NumberFormatKind builtin_format_kind(unsigned id) {
  if (id == 46) return NumberFormatKind::Duration;  // [h]:mm:ss
  if ((id >= 14 && id <= 22) || id == 45 || id == 47) return NumberFormatKind::DateTime;
  // Reserved for East Asian date and time formats.
  if ((id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return NumberFormatKind::DateTime;
  return NumberFormatKind::Number;
}

NumberFormatKind format_code_kind(std::string_view code) {
  bool date = false;
  // Only the first section is scanned; quoted text, the character after \, _ or *, and bracketed
  // text that is not elapsed time are skipped. "dd/mm/yy" is a date, "[h]:mm" a duration and
  // "[Red]0.00" a number. An unclosed quote or bracket ends the scan with whatever has been found
  // so far.
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == ';') break;  // the first section decides
    if (c == '"') {
      std::size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal
    } else if (c == '[') {
      std::size_t end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      std::string_view inner = code.substr(i + 1, end - i - 1);
      // [h], [mm], [ss]: elapsed time. Colours, conditions and locales are not dates.
      if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string_view::npos) {
        char l = static_cast<char>(inner[0] | 0x20);
        if (l == 'h' || l == 'm' || l == 's') return NumberFormatKind::Duration;
      }
      i = end;
    } else {
      char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
    }
  }
  return date ? NumberFormatKind::DateTime : NumberFormatKind::Number;
}

namespace {

std::string duration_iso(double days) {
  // Rounded to whole seconds and written as hours, minutes and seconds with no day part: 1.5 days
  // gives "PT36H0M0S" and -0.25 gives "-PT6H0M0S".
  double secs = std::round(days * 86400.0);
  bool negative = secs < 0;
  auto total = static_cast<std::uint64_t>(std::fabs(secs));
  return fmt::format("{}PT{}H{}M{}S", negative ? "-" : "", total / 3600, total / 60 % 60, total % 60);
}

}  // namespace

Cell number_cell(double v, NumberFormatKind kind, bool date1904) {
  switch (kind) {
    case NumberFormatKind::DateTime: {
      Cell c;
      // The serial is kept as it is; cell_to_text later turns it into a date using this epoch
      // flag.
      c.kind = Cell::Kind::DateTime;
      c.number = v;
      c.date1904 = date1904;
      return c;
    }
    case NumberFormatKind::Duration:
      // Beyond any real duration the value stays a number.
      if (std::isfinite(v) && std::fabs(v) < 1e9) {
        Cell c;
        c.kind = Cell::Kind::DurationIso;
        c.text = duration_iso(v);
        return c;
      }
      return Cell::of_float(v);
    case NumberFormatKind::Number: break;
  }
  return Cell::of_float(v);
}

std::optional<std::string> serial_to_iso(double serial, bool date1904) {
  using namespace std::chrono;
  // 2958466 is 10000-01-01 in the 1900 system; nothing from there on has four year digits.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466.0) return std::nullopt;
  auto secs = static_cast<std::int64_t>(std::llround(serial * 86400.0));
  std::int64_t day = secs / 86400, in_day = secs % 86400;
  sys_days base;
  if (date1904) {
    base = sys_days{year{1904} / January / 1};
  } else if (day == 60) {
    return std::nullopt;  // 29 February 1900, a date the 1900 system counts but never was
  } else {
    // Serials before the phantom day count from 31 December 1899, later ones one day earlier.
    base = day < 60 ? sys_days{year{1899} / December / 31} : sys_days{year{1899} / December / 30};
  }
  year_month_day ymd{base + days{day}};
  // In the 1904 system, serials below the bound above can still reach past year 9999, so the year
  // is checked again.
  if (int(ymd.year()) > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), in_day / 3600, in_day / 60 % 60, in_day % 60);
}

}  // namespace stemcard::import
