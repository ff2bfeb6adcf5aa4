// XLS: a BIFF8 workbook stream inside a compound file (compound_file.h). The records are
// read here: the globals (sheets, shared strings, formats, cell styles, date system) and
// then one sheet's cell records.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "track_mappings/import/compound_file.h"
#include "track_mappings/import/sheet.h"
#include "util/text.h"

namespace stemcard::import {
namespace {

// Record type ids of the BIFF8 records this reader acts on; both record walks pass over every
// other type.
enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

// One record; CONTINUE records that follow it start at `next` in the stream.
struct Record {
  std::uint16_t type;
  // The record body without its four-byte header, which holds the 16-bit type and then the 16-bit
  // length, both little-endian.
  std::string_view data;
  // Stream offset just past this record, where a SegmentReader looks for the CONTINUE records that
  // extend it.
  std::size_t next;
};

// Little-endian 16-bit read that throws SheetError instead of reading past the view, so a short
// record fails rather than borrowing bytes from the next one; bytes 0x34 0x12 give 0x1234.
std::uint16_t u16(std::string_view d, std::size_t at) {
  if (at + 2 > d.size()) throw SheetError("record too short");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
// Two bounds-checked 16-bit halves, the low half first.
std::uint32_t u32(std::string_view d, std::size_t at) { return u16(d, at) | std::uint32_t{u16(d, at + 2)} << 16; }
// Little-endian IEEE double: the bytes are folded from the last to the first so the byte at `at`
// ends up lowest, then the bits are copied into the double unchanged.
double f64(std::string_view d, std::size_t at) {
  if (at + 8 > d.size()) throw SheetError("record too short");
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Reads across a record and its CONTINUE records. Character data that runs into the next
// record restarts there with a fresh option byte (compressed or UTF-16).
class SegmentReader {
 public:
  SegmentReader(std::string_view stream, const Record& r) : stream_(stream), seg_(r.data), next_(r.next) {}
  // Moves on through used-up or empty segments, so this is true only when no CONTINUE record with
  // data remains; calling it may advance the reader.
  bool at_end() {
    while (!ended_ && pos_ >= seg_.size()) next_segment();
    return ended_;
  }
  unsigned char byte() {
    if (at_end()) throw SheetError("string runs past the end of its record");
    return static_cast<unsigned char>(seg_[pos_++]);
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() { return u16() | std::uint32_t{u16()} << 16; }
  // The count is 64-bit because the rich-text run count times 4 plus the phonetic size can exceed
  // one record; the skip crosses segment boundaries.
  void skip(std::uint64_t n) {
    while (n > 0) {
      if (at_end()) throw SheetError("string runs past the end of its record");
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, seg_.size() - pos_));
      pos_ += take;
      n -= take;
    }
  }
  // `count` characters, the first part `high` (UTF-16) or compressed (Latin-1).
  std::string chars(std::size_t count, bool high) {
    std::string out;
    std::u16string units;
    // Units are gathered first and decoded afterwards, so a surrogate pair split across two
    // CONTINUE records still joins.
    while (count > 0) {
      // Each new segment starts with an option byte whose low bit says whether the rest is UTF-16;
      // that byte is consumed and not counted as a character, and an empty segment just leads to
      // the next one.
      if (pos_ >= seg_.size()) {
        next_segment();
        if (ended_) throw SheetError("string runs past the end of its record");
        high = seg_.size() > 0 && (static_cast<unsigned char>(seg_[pos_++]) & 1);
        continue;
      }
      // A UTF-16 unit whose second byte lies past the segment takes 0 as its high byte.
      char16_t unit = high ? static_cast<char16_t>(static_cast<unsigned char>(seg_[pos_]) |
                                                    (pos_ + 1 < seg_.size() ? static_cast<unsigned char>(seg_[pos_ + 1]) << 8
                                                                            : 0))
                           : static_cast<char16_t>(static_cast<unsigned char>(seg_[pos_]));
      pos_ += high ? 2 : 1;
      units.push_back(unit);
      --count;
    }
    // A high surrogate followed by a low one becomes one code point, e.g. D83D then DE00 gives
    // 0x1F600; a lone surrogate becomes U+FFFD.
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t cp = units[i];
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else if (cp >= 0xD800 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      text::append_utf8(out, cp);
    }
    return out;
  }
  // A unicode string with a 16-bit (or 8-bit) length, rich-text runs and phonetic data.
  std::string string(bool short_length = false) {
    at_end();  // a string may begin at the start of a CONTINUE, with no option byte
    std::size_t cch = short_length ? byte() : u16();
    unsigned char flags = byte();
    // Layout: character count, option flags, a run count if flag 0x08, a phonetic size if flag
    // 0x04, the characters, then the 4-byte runs and the phonetic data, which are skipped.
    std::uint16_t runs = (flags & 0x08) ? u16() : 0;
    std::uint32_t ext = (flags & 0x04) ? u32() : 0;
    std::string s = chars(cch, flags & 0x01);
    skip(std::uint64_t{runs} * 4);
    skip(ext);
    return s;
  }

 private:
  // The next CONTINUE record, if one follows.
  void next_segment() {
    // Any record other than CONTINUE, or the stream's end, ends the reader; a CONTINUE whose
    // length passes the end of the stream throws.
    pos_ = 0;
    if (next_ + 4 > stream_.size() || ::stemcard::import::u16(stream_, next_) != kContinue) {
      ended_ = true;
      seg_ = {};
      return;
    }
    std::size_t len = ::stemcard::import::u16(stream_, next_ + 2);
    if (next_ + 4 + len > stream_.size()) throw SheetError("record runs past the end of the workbook stream");
    seg_ = stream_.substr(next_ + 4, len);
    next_ += 4 + len;
  }
  std::string_view stream_, seg_;
  std::size_t next_, pos_ = 0;
  bool ended_ = false;
};

// Walks the records of the substream at `offset`, passing over CONTINUE records (a
// SegmentReader reads those with their record); ends after EOF. The whole substream is
// checked first, so a broken one fails before any of its records is used.
class Records {
 public:
  // The pre-pass stops at the first EOF and accepts a substream that lacks one; only an offset
  // with no complete header left throws the last error.
  Records(std::string_view stream, std::size_t offset) : stream_(stream), at_(offset) {
    std::size_t at = offset;
    bool first = true;
    while (at + 4 <= stream.size()) {
      std::uint16_t type = u16(stream, at), len = u16(stream, at + 2);
      if (at + 4 + len > stream.size()) throw SheetError("record runs past the end of the workbook stream");
      at += 4 + std::size_t{len};
      if (first && type != kBof) throw SheetError("substream does not begin with a BOF record");
      first = false;
      if (type == kEof) break;
    }
    if (first) throw SheetError("substream offset is past the end of the workbook stream");
  }
  // A CONTINUE is skipped unless it is the very first record; once EOF is returned, done_ ends the
  // walk. Every header up to EOF was bounds-checked by the constructor.
  bool next(Record& r) {
    while (!done_ && at_ + 4 <= stream_.size()) {
      std::uint16_t type = u16(stream_, at_), len = u16(stream_, at_ + 2);
      std::string_view data = stream_.substr(at_ + 4, len);
      at_ += 4 + std::size_t{len};
      if (type == kContinue && !first_) continue;
      first_ = false;
      done_ = type == kEof;
      r = {type, data, at_};
      return true;
    }
    return false;  // a missing EOF: take what is there
  }

 private:
  std::string_view stream_;
  std::size_t at_;
  bool first_ = true, done_ = false;
};

// BIFF8 sheets end at column IV; the row field cannot pass row 65536.
constexpr std::uint32_t kLastCol = 255;

// Only the column is checked, since each row comes from a 16-bit field; MULRK's col + k is what
// can pass IV.
void check_cell(std::uint32_t row, std::uint32_t col) {
  if (col > kLastCol)
    throw SheetError(fmt::format("cell {} is outside the sheet (columns A to IV, rows 1 to 65536)", cell_name(row, col)));
}

// Maps the error byte of BOOLERR and FORMULA records to its display text; any unknown byte gives
// "#ERROR!".
std::string error_text(unsigned code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERROR!";
  }
}

// Bit 1 marks a 30-bit signed integer, shifted down by 2; otherwise the upper 30 bits are the top
// of a double whose lower bits are zero. Bit 0 divides by 100 and clears the integer flag: 0x19A
// gives 102, 0x19B gives 1.02.
double rk_value(std::uint32_t rk, bool& integer) {
  double v;
  integer = (rk & 0x02) != 0;
  if (integer) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = std::uint64_t{rk & 0xFFFFFFFCu} << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (rk & 0x01) {
    v /= 100;
    integer = false;
  }
  return v;
}

class XlsWorkbook : public Workbook {
 public:
  // Reads the globals substream at offset 0. The first record must be a BIFF8 BOF; the rest fill
  // the date system, the XF-to-format table, custom formats, the sheet list and the shared
  // strings, all of which must be in place before read_first_sheet runs.
  explicit XlsWorkbook(std::string stream) : stream_(std::move(stream)) {
    Records globals(stream_, 0);
    Record r{};
    bool first = true;
    while (globals.next(r)) {
      if (first) {
        if (r.data.size() < 4 || u16(r.data, 0) != 0x0600 || u16(r.data, 2) != 0x0005)
          throw SheetError("not an Excel 97-2003 (BIFF8) workbook");
        first = false;
        continue;
      }
      switch (r.type) {
        case kFilePass: throw SheetError("the workbook is encrypted");
        case kDateMode: date1904_ = u16(r.data, 0) == 1; break;
        // XF records are kept in file order, because a cell names its XF by index; the format id
        // is at offset 2.
        case kXf: xf_formats_.push_back(u16(r.data, 2)); break;
        case kFormat: {
          SegmentReader in(stream_, r);
          // FORMAT: format id at offset 0, then the code as a unicode string with a 16-bit length.
          in.skip(2);
          formats_[u16(r.data, 0)] = format_code_kind(in.string());
          break;
        }
        case kBoundSheet: {
          SegmentReader in(stream_, r);
          // Past the 32-bit BOF offset and two more bytes lies the name, which has an 8-bit
          // length; only the first sheet's offset and name are kept.
          in.skip(6);
          std::uint32_t offset = u32(r.data, 0);
          std::string name = in.string(true);
          if (sheet_count_++ == 0) {
            first_offset_ = offset;
            first_name_ = std::move(name);
          }
          break;
        }
        case kSst: read_sst(r); break;
        default: break;
      }
    }
  }

  std::size_t sheet_count() const override { return sheet_count_; }
  const std::string& first_sheet_name() const override { return first_name_; }

  // Every cell record begins with a 16-bit row and column at offsets 0 and 2, and most carry the
  // XF index at 4.
  SheetRange read_first_sheet(std::size_t keep_rows, std::size_t keep_cols) override {
    if (sheet_count_ == 0) throw SheetError("the workbook has no sheets");
    Records records(stream_, first_offset_);
    RangeBuilder cells(keep_rows, keep_cols);
    auto add = [&](std::uint32_t row, std::uint32_t col, Cell cell) {
      check_cell(row, col);
      cells.add(row, col, std::move(cell));
    };
    Record r{};
    while (records.next(r)) {
      const auto& d = r.data;
      switch (r.type) {
        case kLabelSst: {
          std::uint32_t index = u32(d, 6);
          // An index past the table throws instead of yielding an empty cell.
          if (index >= strings_.size())
            throw SheetError(fmt::format("cell names shared string {}, which does not exist", index));
          add(u16(d, 0), u16(d, 2), strings_.cell(index));
          break;
        }
        case kLabel:
        case kRString: {
          // LABEL and RSTRING keep their text inline after row, column and XF; any rich-text runs
          // after the characters are left unread.
          SegmentReader in(stream_, r);
          in.skip(6);
          std::size_t cch = in.u16();
          unsigned char flags = in.byte();
          add(u16(d, 0), u16(d, 2), Cell::of_text(in.chars(cch, flags & 1)));
          break;
        }
        case kNumber: add(u16(d, 0), u16(d, 2), number(f64(d, 6), u16(d, 4), false)); break;
        case kRk: {
          bool integer = false;
          double v = rk_value(u32(d, 6), integer);
          add(u16(d, 0), u16(d, 2), number(v, u16(d, 4), integer));
          break;
        }
        case kMulRk: {
          if (d.size() < 6) throw SheetError("record too short");
          std::uint16_t row = u16(d, 0), col = u16(d, 2);
          // Each (XF, RK) pair takes 6 bytes after row and first column; the integer division
          // drops the 2-byte last-column field, so 18 bytes hold 2 cells.
          std::size_t n = (d.size() - 6) / 6;
          for (std::size_t k = 0; k < n; ++k) {
            bool integer = false;
            double v = rk_value(u32(d, 4 + k * 6 + 2), integer);
            add(row, static_cast<std::uint32_t>(col + k), number(v, u16(d, 4 + k * 6), integer));
          }
          break;
        }
        case kBoolErr: {
          // The value byte is at 6 and the error flag at 7.
          if (d.size() < 8) throw SheetError("record too short");
          unsigned value = static_cast<unsigned char>(d[6]);
          bool is_error = d[7] != 0;
          add(u16(d, 0), u16(d, 2), is_error ? Cell::of_error(error_text(value)) : Cell::of_bool(value != 0));
          break;
        }
        // records is passed by value, so formula_result's look-ahead for a STRING record leaves
        // this walk where it is.
        case kFormula: add(u16(d, 0), u16(d, 2), formula_result(r, records)); break;
        default: break;
      }
    }
    return std::move(cells).finish();
  }

 private:
  // The total count is skipped and the unique count is read; strings are taken until that count or
  // the record's CONTINUEs run out, so a short table keeps what it has.
  void read_sst(const Record& r) {
    SegmentReader in(stream_, r);
    in.skip(4);
    std::uint32_t unique = in.u32();
    for (std::uint32_t k = 0; k < unique && !in.at_end(); ++k) strings_.push_back(in.string());
  }

  // XF index to format id to kind: a custom format wins over the built-in ids, and an XF index
  // past the table counts as a plain number. Only integer RK values under a Number format become
  // Int cells; a date keeps its serial.
  Cell number(double v, std::uint16_t xf, bool integer) const {
    NumberFormatKind kind = NumberFormatKind::Number;
    if (xf < xf_formats_.size()) {
      std::uint16_t id = xf_formats_[xf];
      auto f = formats_.find(id);
      kind = f != formats_.end() ? f->second : builtin_format_kind(id);
    }
    if (kind == NumberFormatKind::Number && integer) {
      Cell c;
      c.kind = Cell::Kind::Int;
      c.integer = static_cast<std::int64_t>(v);
      return c;
    }
    return number_cell(v, kind, date1904_);
  }

  // The cached result of the formula record; a text result is in the STRING record that
  // follows it (looked for on a copy of the walk).
  Cell formula_result(const Record& formula, Records after) const {
    const auto& d = formula.data;
    if (d.size() < 14) throw SheetError("record too short");
    // Bytes 12 and 13 other than 0xFFFF mean the 8 bytes at 6 are a numeric result; otherwise byte
    // 6 gives the kind: 0 text, 1 bool, 2 error.
    if (u16(d, 12) != 0xFFFF) return number(f64(d, 6), u16(d, 4), false);
    switch (static_cast<unsigned char>(d[6])) {
      case 0: {
        Record next{};
        while (after.next(next)) {
          if (next.type == kString) {
            SegmentReader in(stream_, next);
            return Cell::of_text(in.string());
          }
          // The search passes only over the record types listed and stops at any other, giving an
          // empty cell when no STRING follows.
          if (next.type != 0x04BC && next.type != 0x0221 && next.type != 0x0236) break;
        }
        return Cell{};
      }
      case 1: return Cell::of_bool(d[8] != 0);
      case 2: return Cell::of_error(error_text(static_cast<unsigned char>(d[8])));
      default: return Cell{};  // an empty text
    }
  }

  // Owned here: Records and SegmentReaders hold views into this string.
  std::string stream_;
  bool date1904_ = false;
  std::vector<std::uint16_t> xf_formats_;
  // Classified once, as read: thousands of cells may show one long format code.
  std::map<std::uint16_t, NumberFormatKind> formats_;
  std::size_t sheet_count_ = 0;
  // Offset of the first sheet's BOF within stream_.
  std::uint32_t first_offset_ = 0;
  std::string first_name_;
  SharedStrings strings_;
};

}  // namespace

std::unique_ptr<Workbook> open_xls(std::string_view bytes) {
  // The XlsWorkbook takes ownership of the workbook stream; every later read goes through it.
  return std::make_unique<XlsWorkbook>(compound_workbook_stream(bytes));
}

}  // namespace stemcard::import
