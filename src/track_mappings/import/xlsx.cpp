// XLSX: an OPC zip package. The workbook part (found through the package relations)
// lists the sheets in order; each sheet, the shared strings and the styles are separate
// parts, parsed as they inflate so no part is held whole.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "track_mappings/import/sheet.h"
#include "util/text.h"

namespace stemcard::import {
namespace {

std::string_view local_name(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// An element's attributes where expat holds them, looked up by name without a namespace
// prefix; the first of a name counts.
class Attrs {
 public:
  explicit Attrs(const XML_Char** atts) : atts_(atts) {}
  std::optional<std::string_view> get(std::string_view name) const {
    for (int i = 0; atts_[i]; i += 2)
      if (local_name(atts_[i]) == name) return std::string_view(atts_[i + 1]);
    return std::nullopt;
  }

 private:
  const XML_Char** atts_;
};

// Elements open at once in any real part are a few dozen; expat keeps state for each.
constexpr int kMaxXmlDepth = 256;

// The SAX events a part parser receives: names without namespace prefixes.
struct XmlHandler {
  virtual ~XmlHandler() = default;
  virtual void start(std::string_view name, const Attrs& attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view s) {}
  // true once the handler has all it needs: the rest of the part is not read.
  virtual bool done() const { return false; }
};

class XmlStream {
 public:
  XmlStream(std::string part, XmlHandler& h) : part_(std::move(part)), handler_(h) {
    parser_ = XML_ParserCreate("UTF-8");
    if (!parser_) throw SheetError("out of memory");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStream::on_start, &XmlStream::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlStream::on_text);
    // A package part has no use for a document type; refusing it keeps every entity,
    // internal or external, out of reach.
    XML_SetStartDoctypeDeclHandler(parser_, &XmlStream::on_doctype);
  }
  ~XmlStream() { XML_ParserFree(parser_); }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  bool finished() const { return finished_; }

  void feed(const char* data, std::size_t n, bool last) {
    if (finished_) return;
    if (XML_Parse(parser_, data, static_cast<int>(n), last) == XML_STATUS_ERROR) {
      if (finished_ && !failure_ && !doctype_ && !too_deep_) return;
      std::string part = text::cut(part_);
      if (doctype_)
        throw SheetError(fmt::format("XML error in '{}': document type declarations are not allowed", part));
      if (too_deep_)
        throw SheetError(fmt::format("XML error in '{}' at line {}: elements nested more than {} deep", part,
                                     XML_GetCurrentLineNumber(parser_), kMaxXmlDepth));
      if (failure_) std::rethrow_exception(failure_);
      throw SheetError(fmt::format("XML error in '{}' at line {}: {}", part, XML_GetCurrentLineNumber(parser_),
                                   XML_ErrorString(XML_GetErrorCode(parser_))));
    }
  }

 private:
  static void on_start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* s = static_cast<XmlStream*>(self);
    if (s->failure_ || s->too_deep_) return;
    if (++s->depth_ > kMaxXmlDepth) {
      s->too_deep_ = true;
      XML_StopParser(s->parser_, XML_FALSE);
      return;
    }
    Attrs attrs(atts);
    s->guard([&] { s->handler_.start(local_name(name), attrs); });
    if (!s->failure_ && !s->finished_ && s->handler_.done()) {
      s->finished_ = true;
      XML_StopParser(s->parser_, XML_FALSE);
    }
  }
  static void on_end(void* self, const XML_Char* name) {
    auto* s = static_cast<XmlStream*>(self);
    --s->depth_;
    s->guard([&] { s->handler_.end(local_name(name)); });
  }
  static void on_text(void* self, const XML_Char* text, int len) {
    auto* s = static_cast<XmlStream*>(self);
    s->guard([&] { s->handler_.text(std::string_view(text, static_cast<std::size_t>(len))); });
  }
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* s = static_cast<XmlStream*>(self);
    s->doctype_ = true;
    XML_StopParser(s->parser_, XML_FALSE);
  }
  // Exceptions must not cross expat's C frames.
  template <class F>
  void guard(F&& f) {
    if (failure_ || too_deep_) return;
    try {
      f();
    } catch (...) {
      failure_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  std::string part_;
  XmlHandler& handler_;
  XML_Parser parser_;
  bool doctype_ = false;
  bool finished_ = false;
  int depth_ = 0;
  bool too_deep_ = false;
  std::exception_ptr failure_;
};

// Package parts, inflated under a cap per part and for the whole package.
class Package {
 public:
  Package(std::string_view bytes, XlsxLimits limits) : limits_(limits) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (src) {
      zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
      if (!zip_) zip_source_free(src);
    }
    if (!zip_) {
      std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      throw SheetError(text);
    }
    zip_error_fini(&err);
    // Refuse a package whose entries claim more than the caps before inflating anything;
    // the counts while inflating catch entries that understate their size.
    try {
      std::uint64_t total = 0;
      zip_int64_t n = zip_get_num_entries(zip_, 0);
      for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
        total += st.size;
        check(st.valid & ZIP_STAT_NAME ? st.name : "?", st.size, total, limits_.max_part_bytes, limits_.max_total_bytes);
      }
    } catch (...) {
      zip_discard(zip_);
      throw;
    }
  }
  ~Package() { zip_discard(zip_); }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  bool has(const std::string& part) const { return zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE) >= 0; }

  // Streams the part through the handler; a missing part fails.
  void parse(const std::string& part, XmlHandler& h) {
    zip_int64_t index = zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE);
    if (index < 0) throw SheetError(fmt::format("missing part '{}'", text::cut(part)));
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) throw SheetError(fmt::format("cannot open part '{}': {}", text::cut(part), zip_strerror(zip_)));
    struct Closer {
      zip_file_t* f;
      ~Closer() { zip_fclose(f); }
    } closer{f};
    XmlStream xml(part, h);
    // expat 2.5 rescans a token from its start whenever more data arrives: chunks that grow
    // with the part keep a huge token linear rather than quadratic.
    // Nothing is kept across reads, so a larger buffer is a fresh one, neither filled nor copied.
    std::size_t size = 64 * 1024;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::uint64_t part_bytes = 0;
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.get(), size);
      if (n < 0) throw SheetError(fmt::format("cannot read part '{}': {}", text::cut(part), zip_file_strerror(f)));
      if (n == 0) break;
      part_bytes += static_cast<std::uint64_t>(n);
      total_ += static_cast<std::uint64_t>(n);
      check(part, part_bytes, total_, limits_.max_read_part_bytes, limits_.max_read_total_bytes);
      xml.feed(buf.get(), static_cast<std::size_t>(n), false);
      if (xml.finished()) return;
      if (static_cast<std::size_t>(n) == size && size < (16u << 20)) {
        buf.reset();
        size *= 2;
        buf = std::make_unique_for_overwrite<char[]>(size);
      }
    }
    xml.feed(nullptr, 0, true);
  }

 private:
  static void check(const std::string& part, std::uint64_t part_bytes, std::uint64_t total, std::uint64_t max_part,
                    std::uint64_t max_total) {
    if (part_bytes > max_part)
      throw SheetError(fmt::format("part '{}' inflates to more than {} bytes", text::cut(part), max_part));
    if (total > max_total) throw SheetError(fmt::format("package inflates to more than {} bytes", max_total));
  }

  XlsxLimits limits_;
  zip_t* zip_ = nullptr;
  std::uint64_t total_ = 0;
};

// Relations of one part, keeping only those looked up: one by Id and, per wanted type
// suffix, the one with the lowest Id. A part may list millions.
struct Relations : XmlHandler {
  std::string base_dir;  // folder of the source part, "" for the package root
  std::optional<std::string> wanted_id;
  std::vector<std::string> wanted_types;
  std::optional<std::string> target_of_id;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> by_type;  // suffix -> (Id, target)

  static std::string resolve(const std::string& base, std::string_view target) {
    // Segments are views into the base and the target: a target may be megabytes long.
    std::vector<std::string_view> parts;
    auto walk = [&](std::string_view rest) {
      for (;;) {
        std::size_t j = rest.find('/');
        std::string_view seg = rest.substr(0, j);
        if (seg == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
          parts.push_back(seg);
        }
        if (j == std::string_view::npos) break;
        rest.remove_prefix(j + 1);
      }
    };
    if (target.empty() || target[0] != '/') walk(base);
    walk(target);
    std::string out;
    for (auto p : parts) {
      if (!out.empty()) out += '/';
      out += p;
    }
    return out;
  }
  void start(std::string_view name, const Attrs& a) override {
    if (name != "Relationship") return;
    if (a.get("TargetMode") == "External") return;
    auto id = a.get("Id"), type = a.get("Type"), target = a.get("Target");
    if (!id || !target) return;
    if (wanted_id && *id == *wanted_id) target_of_id = resolve(base_dir, *target);
    if (!type) return;
    for (const auto& suffix : wanted_types) {
      if (!type->ends_with(suffix)) continue;
      auto it = by_type.find(suffix);
      if (it == by_type.end() || *id < it->second.first)
        by_type[suffix] = {std::string(*id), resolve(base_dir, *target)};
    }
  }
  void end(std::string_view) override {}
  std::optional<std::string> of_type(std::string_view suffix) const {
    auto it = by_type.find(suffix);
    if (it == by_type.end()) return std::nullopt;
    return it->second.second;
  }
};

std::string rels_part_of(const std::string& part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

std::string dir_of(const std::string& part) {
  auto slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

struct WorkbookPart : XmlHandler {
  std::size_t sheet_count = 0;
  std::string first_name, first_rel_id;
  bool date1904 = false;
  void start(std::string_view name, const Attrs& a) override {
    if (name == "workbookPr") {
      auto d = a.get("date1904");
      date1904 = d == "1" || d == "true";
    } else if (name == "sheet") {
      if (sheet_count++ > 0) return;
      first_name = a.get("name").value_or("");
      first_rel_id = a.get("id").value_or("");
    }
  }
  void end(std::string_view) override {}
  // Only whether there is more than one sheet matters (the date system comes before the
  // sheets): a list of millions is not read to its end.
  bool done() const override { return sheet_count > 1; }
};

// "_x000D_" stands for the UTF-16 unit 000D; "_x005F_" escapes an underscore.
std::string decode_escapes(std::string s) {
  if (s.find("_x") == std::string::npos) return s;
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 7 > s.size() || s[at] != '_' || s[at + 1] != 'x' || s[at + 6] != '_') return false;
    auto r = std::from_chars(s.data() + at + 2, s.data() + at + 6, v, 16);
    return r.ec == std::errc() && r.ptr == s.data() + at + 6;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned v = 0, lo = 0;
    if (hex4(i, v)) {
      if (v >= 0xD800 && v < 0xDC00 && hex4(i + 7, lo) && lo >= 0xDC00 && lo < 0xE000) {
        text::append_utf8(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
        i += 14;
      } else {
        text::append_utf8(out, (v >= 0xD800 && v < 0xE000) ? 0xFFFD : v);
        i += 7;
      }
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Collects the text of <t> elements outside phonetic runs (<rPh>), for <si> and <is>.
struct RichText {
  int t_depth = 0, rph_depth = 0;
  std::string value;
  void start(std::string_view name) {
    if (name == "t") ++t_depth;
    if (name == "rPh") ++rph_depth;
  }
  void end(std::string_view name) {
    if (name == "t" && t_depth > 0) --t_depth;
    if (name == "rPh" && rph_depth > 0) --rph_depth;
  }
  void text(std::string_view s) {
    if (t_depth > 0 && rph_depth == 0) value += s;
  }
};

struct SharedStringsPart : XmlHandler {
  SharedStrings strings;
  bool in_si = false;
  RichText rich;
  void start(std::string_view name, const Attrs&) override {
    if (name == "si") {
      in_si = true;
      rich = RichText{};
    } else if (in_si) {
      rich.start(name);
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      in_si = false;
      strings.push_back(decode_escapes(std::move(rich.value)));
    } else if (in_si) {
      rich.end(name);
    }
  }
  void text(std::string_view s) override {
    if (in_si) rich.text(s);
  }
};

struct StylesPart : XmlHandler {
  // Each format is classified once, as it is read: thousands of cells may show one format
  // code of a million characters.
  std::map<unsigned, NumberFormatKind> custom;  // numFmtId -> kind
  std::vector<unsigned> xf_formats;             // cellXfs index -> numFmtId
  bool in_cell_xfs = false;
  static unsigned to_uint(const Attrs& a, const char* key) {
    unsigned v = 0;
    if (auto s = a.get(key)) std::from_chars(s->data(), s->data() + s->size(), v);
    return v;
  }
  void start(std::string_view name, const Attrs& a) override {
    if (name == "numFmt") {
      custom[to_uint(a, "numFmtId")] = format_code_kind(a.get("formatCode").value_or(""));
    } else if (name == "cellXfs") {
      in_cell_xfs = true;
    } else if (name == "xf" && in_cell_xfs) {
      xf_formats.push_back(to_uint(a, "numFmtId"));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs = false;
  }
  NumberFormatKind kind_of_style(unsigned xf) const {
    if (xf >= xf_formats.size()) return NumberFormatKind::Number;
    unsigned id = xf_formats[xf];
    auto it = custom.find(id);
    return it != custom.end() ? it->second : builtin_format_kind(id);
  }
};

// A decimal number: an optional sign, digits with an optional fraction and an optional
// exponent, with XML white space around it. Hexadecimal, "nan", "inf" and values past the
// range of a double are not; one too small for a double is 0.
std::optional<double> decimal_number(std::string_view s) {
  constexpr std::string_view kXmlSpace = " \t\r\n";
  s.remove_prefix(std::min(s.find_first_not_of(kXmlSpace), s.size()));
  s.remove_suffix(s.size() - (s.find_last_not_of(kXmlSpace) + 1));
  bool negative = !s.empty() && s[0] == '-';
  std::string_view body = s.substr(!s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0);
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return body.substr(from, i - from);
  };
  std::string_view whole = digits(), fraction;
  if (i < body.size() && body[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool down = i < body.size() && body[i] == '-';
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::string_view e = digits();
    if (e.empty()) return std::nullopt;
    for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (down) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // Below 1 it can only have been too small: the decimal exponent of its first digit says.
    std::size_t lead = whole.find_first_not_of('0');
    std::size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
    std::int64_t magnitude = lead != std::string_view::npos ? static_cast<std::int64_t>(whole.size() - lead)
                                                            : -static_cast<std::int64_t>(zeros);
    if (magnitude + exponent > 0) return std::nullopt;
    d = 0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

// The last column (XFD) and row of a sheet, from 0.
constexpr std::uint32_t kLastCol = 16383, kLastRow = 1048575;
constexpr const char* kSheetLimits = "columns A to XFD, rows 1 to 1048576";

// "BC12" -> column 54, row 11 (both from 0).
bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && i < 4 && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<unsigned>((ref[i] | 0x20) - 'a' + 1);
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  std::uint32_t r = 0;
  auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0) return false;
  col = static_cast<std::uint32_t>(c - 1);
  row = r - 1;
  return true;
}

struct SheetPart : XmlHandler {
  SheetPart(const SharedStrings& strings, const StylesPart& styles, bool date1904, std::size_t keep_rows,
            std::size_t keep_cols)
      : strings(strings), styles(styles), date1904(date1904), cells(keep_rows, keep_cols) {}
  const SharedStrings& strings;
  const StylesPart& styles;
  bool date1904;
  RangeBuilder cells;

  bool in_data = false, in_cell = false, in_v = false, in_is = false;
  std::int64_t row = -1;  // current row; rows and cells without a reference follow the previous
  std::int64_t col = -1;
  std::string type, v;
  unsigned style = 0;
  RichText inline_text;

  void start(std::string_view name, const Attrs& a) override {
    if (name == "sheetData") {
      in_data = true;
    } else if (!in_data) {
      return;
    } else if (name == "row") {
      std::uint32_t n = 0;
      if (auto r = a.get("r")) {
        auto res = std::from_chars(r->data(), r->data() + r->size(), n);
        if (res.ec != std::errc() || n == 0) throw SheetError(fmt::format("invalid row number '{}'", text::cut(*r)));
        if (n - 1 > kLastRow)
          throw SheetError(fmt::format("row number '{}' is outside the sheet ({})", text::cut(*r), kSheetLimits));
        row = n - 1;
      } else {
        ++row;
      }
      col = -1;
    } else if (name == "c") {
      in_cell = true;
      if (auto r = a.get("r")) {
        std::uint32_t c = 0, rr = 0;
        if (!parse_ref(*r, c, rr)) throw SheetError(fmt::format("invalid cell reference '{}'", text::cut(*r)));
        if (c > kLastCol || rr > kLastRow)
          throw SheetError(fmt::format("cell reference '{}' is outside the sheet ({})", text::cut(*r), kSheetLimits));
        col = c;
        row = rr;
      } else {
        ++col;
        if (row < 0) row = 0;
        if (col > kLastCol || row > kLastRow)
          throw SheetError(fmt::format("cell {} is outside the sheet ({})", where(), kSheetLimits));
      }
      type = a.get("t").value_or("n");
      style = 0;
      if (auto s = a.get("s")) std::from_chars(s->data(), s->data() + s->size(), style);
      v.clear();
      inline_text = RichText{};
    } else if (in_cell && name == "v") {
      in_v = true;
    } else if (in_cell && name == "is") {
      in_is = true;
    } else if (in_is) {
      inline_text.start(name);
    }
  }

  void end(std::string_view name) override {
    if (!in_data) return;
    if (name == "sheetData") {
      in_data = false;
    } else if (name == "c" && in_cell) {
      in_cell = false;
      auto r = static_cast<std::uint32_t>(row), c = static_cast<std::uint32_t>(col);
      if (type == "s" && !v.empty()) {
        cells.add(r, c, shared_string());
      } else {
        cells.add(r, c, make_cell());
      }
    } else if (name == "v") {
      in_v = false;
    } else if (name == "is") {
      in_is = false;
    } else if (in_is) {
      inline_text.end(name);
    }
  }

  void text(std::string_view s) override {
    if (in_v) v += s;
    else if (in_is) inline_text.text(s);
  }

  std::string where() const { return cell_name(static_cast<std::uint64_t>(row), static_cast<std::uint64_t>(col)); }

  Cell shared_string() const {
    std::size_t i = 0;
    auto res = std::from_chars(v.data(), v.data() + v.size(), i);
    if (res.ec != std::errc() || res.ptr != v.data() + v.size() || i >= strings.size())
      throw SheetError(fmt::format("cell {} names shared string '{}', which does not exist", where(), text::cut(v)));
    return strings.cell(i);
  }

  Cell make_cell() {
    if (type == "inlineStr") return Cell::of_text(decode_escapes(std::move(inline_text.value)));
    if (v.empty()) return Cell{};
    if (type == "str") return Cell::of_text(decode_escapes(std::move(v)));
    if (type == "b") return Cell::of_bool(v == "1" || v == "true");
    if (type == "e") return Cell::of_error(v);
    if (type == "d") {
      Cell c;
      c.kind = Cell::Kind::DateTimeIso;
      c.text = v;
      return c;
    }
    auto d = decimal_number(v);
    if (!d) throw SheetError(fmt::format("cell {} holds '{}', which is not a number", where(), text::cut(v)));
    return number_cell(*d, styles.kind_of_style(style), date1904);
  }
};

class XlsxWorkbook : public Workbook {
 public:
  XlsxWorkbook(std::string_view bytes, XlsxLimits limits) : pkg_(bytes, limits) {
    Relations root;
    root.wanted_types = {"/officeDocument"};
    if (pkg_.has("_rels/.rels")) pkg_.parse("_rels/.rels", root);
    workbook_part_ = root.of_type("/officeDocument").value_or("xl/workbook.xml");
    WorkbookPart wb;
    pkg_.parse(workbook_part_, wb);
    date1904_ = wb.date1904;
    sheet_count_ = wb.sheet_count;
    first_name_ = wb.first_name;
    rels_.base_dir = dir_of(workbook_part_);
    rels_.wanted_id = wb.first_rel_id;
    rels_.wanted_types = {"/sharedStrings", "/styles"};
    std::string rels_part = rels_part_of(workbook_part_);
    if (pkg_.has(rels_part)) pkg_.parse(rels_part, rels_);
  }

  std::size_t sheet_count() const override { return sheet_count_; }
  const std::string& first_sheet_name() const override { return first_name_; }

  SheetRange read_first_sheet(std::size_t keep_rows, std::size_t keep_cols) override {
    if (sheet_count_ == 0) throw SheetError("the workbook has no sheets");
    if (!rels_.target_of_id || rels_.target_of_id->empty()) throw SheetError("the workbook names no part for this sheet");
    SharedStringsPart strings;
    if (auto part = rels_.of_type("/sharedStrings"); part && pkg_.has(*part)) pkg_.parse(*part, strings);
    StylesPart styles;
    if (auto part = rels_.of_type("/styles"); part && pkg_.has(*part)) pkg_.parse(*part, styles);
    SheetPart sheet(strings.strings, styles, date1904_, keep_rows, keep_cols);
    pkg_.parse(*rels_.target_of_id, sheet);
    return std::move(sheet.cells).finish();
  }

 private:
  Package pkg_;
  std::string workbook_part_;
  Relations rels_;
  bool date1904_ = false;
  std::size_t sheet_count_ = 0;
  std::string first_name_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsx(std::string_view bytes, XlsxLimits limits) {
  // An encrypted workbook is a compound file holding the encrypted package.
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
    throw SheetError("the file is encrypted or is not an .xlsx workbook");
  return std::make_unique<XlsxWorkbook>(bytes, limits);
}

}  // namespace stemcard::import
