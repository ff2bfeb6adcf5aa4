// The import reader on XLS workbooks: the generated fixture and hand-built BIFF8 streams in
// compound files written by libgsf.
#include <gsf/gsf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/temp_dir.h"
#include "track_mappings/import/parse.h"
#include "track_mappings/import_bounded.h"
#include "track_mappings/import_sample.h"

using namespace stemcard;
using namespace stemcard::import;
using stemcard::testing::read_file;

namespace {

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
std::string rec(unsigned type, const std::string& data) { return le16(type) + le16(static_cast<unsigned>(data.size())) + data; }
std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += le16(c);
  return out;
}
// A compressed (8-bit) unicode string with a 16-bit length.
std::string str8(std::string_view s) { return le16(static_cast<unsigned>(s.size())) + '\0' + std::string(s); }
std::string cell(unsigned row, unsigned col, unsigned xf) { return le16(row) + le16(col) + le16(xf); }
std::string rk_int(std::int32_t v) { return le32(static_cast<std::uint32_t>(v) << 2 | 0x02); }

std::string bof(unsigned kind) { return rec(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); }
std::string eof() { return rec(0x000A, ""); }
std::string xf(unsigned fmt) { return rec(0x00E0, le16(0) + le16(fmt) + std::string(16, '\0')); }

// Globals (with the sheets' offsets filled in) followed by each sheet's substream.
std::string workbook(const std::string& globals_body, const std::vector<std::pair<std::string, std::string>>& sheets) {
  auto globals = [&](const std::vector<std::uint32_t>& offsets) {
    std::string g = bof(0x0005) + globals_body;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      const auto& name = sheets[i].first;
      g += rec(0x0085, le32(offsets[i]) + std::string(2, '\0') + static_cast<char>(name.size()) + '\0' + name);
    }
    return g + eof();
  };
  std::vector<std::uint32_t> offsets(sheets.size(), 0);
  std::size_t at = globals(offsets).size();
  std::string body;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(at + body.size());
    body += bof(0x0010) + sheets[i].second + eof();
  }
  return globals(offsets) + body;
}

// A compound file holding one stream.
std::string compound(const std::string& stream, const char* name = "Workbook") {
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(mem);
  GsfOutput* child = gsf_outfile_new_child(ole, name, FALSE);
  gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  std::string out(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem))),
                  static_cast<std::size_t>(gsf_output_size(mem)));
  g_object_unref(mem);
  return out;
}

std::string failure(const std::string& bytes, std::string* cause = nullptr) {
  try {
    parse_import_bytes("xls", bytes);
  } catch (const ImportError& e) {
    if (cause) *cause = e.cause;
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

TEST(ImportXls, GeneratedFixture) {
  auto bytes = read_file(std::string(STEMCARD_SOURCE_DIR) + "/tests/track_mappings/fixtures/import_sample.xls");
  check_import_sample(parse_import_bytes("xls", bytes));
}

TEST(ImportXls, RecordsOfAHandBuiltWorkbook) {
  // Shared strings across two CONTINUE records: "Split→Here" changes from 8-bit to UTF-16
  // characters at the first; "Rich" carries formatting runs and phonetic data; "Fresh"
  // begins right at the start of the second.
  std::string sst = rec(0x00FC, le32(5) + le32(5) + str8("Strings") + le16(10) + '\0' + "Split") +
                    rec(0x003C, std::string(1, '\x01') + utf16(u"\u2192Here") + le16(4) + '\x0C' + le16(2) + le32(6) +
                                    "Rich" + std::string(8, '\x01') + std::string(6, '\x02')) +
                    rec(0x003C, str8("Fresh") + str8("Formulas"));
  std::string globals = rec(0x0022, le16(1)) +  // the 1904 date system
                        rec(0x041E, le16(164) + str8("yyyy-mm-dd hh:mm")) + xf(0) + xf(164) + xf(14) + sst;
  auto formula = [](unsigned row, unsigned col, const std::string& result) {
    return rec(0x0006, cell(row, col, 0) + result + std::string(6, '\0'));
  };
  auto special = [](unsigned kind, unsigned value) {
    return std::string{static_cast<char>(kind), 0, static_cast<char>(value), 0, 0, 0, '\xFF', '\xFF'};
  };
  std::string cells =
      rec(0x00FD, cell(0, 0, 0) + le32(0)) +
      rec(0x0204, cell(0, 1, 0) + le16(7) + '\x01' + utf16(u"Numb\u00e9rs")) +  // LABEL, UTF-16
      rec(0x00FD, cell(0, 2, 0) + le32(4)) +
      rec(0x00FD, cell(1, 0, 0) + le32(1)) +
      rec(0x00BD, le16(1) + le16(1) + le16(0) + rk_int(7) + le16(0) + le32(123u << 2 | 0x03) + le16(2)) +
      rec(0x00FD, cell(2, 0, 0) + le32(2)) +
      rec(0x0203, cell(2, 1, 1) + f64(45000.5)) +
      formula(2, 2, f64(2.5)) +
      rec(0x00FD, cell(3, 0, 0) + le32(3)) +
      rec(0x0205, cell(3, 1, 0) + '\x01' + '\x00') +
      formula(3, 3 - 1, special(0, 0)) + rec(0x0207, str8("Text result")) +
      rec(0x0205, cell(4, 0, 0) + '\x17' + '\x01') +
      rec(0x027E, cell(4, 1, 2) + rk_int(1)) +
      formula(4, 2, special(1, 0)) +
      formula(5, 0, special(3, 0)) +
      rec(0x027E, cell(5, 1, 0) + le32(0x3FE00000)) +  // 0.5 as the high half of a double
      formula(5, 2, special(2, 0x07));
  auto p = parse_import_bytes("xls", compound(workbook(globals, {{"Only", cells}})));
  ASSERT_EQ(p.columns.size(), 3u);
  EXPECT_EQ(p.columns[0].name, "Strings");
  EXPECT_EQ(p.columns[1].name, "Numb\u00e9rs");
  EXPECT_EQ(p.columns[2].name, "Formulas");
  using S = std::vector<std::optional<std::string>>;
  auto first5 = [](const ParsedColumn& c) { return S(c.tracks.begin(), c.tracks.begin() + 5); };
  EXPECT_EQ(first5(p.columns[0]), (S{"Split\u2192Here", "Rich", "Fresh", std::nullopt, std::nullopt}));
  EXPECT_EQ(first5(p.columns[1]), (S{"7", "2027-03-16T12:00:00", "TRUE", "1904-01-02T00:00:00", "0.5"}));
  EXPECT_EQ(first5(p.columns[2]), (S{"1.23", "2.5", "Text result", "FALSE", std::nullopt}));
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "Cell at row 5 column A had a spreadsheet error \u2014 imported as empty.",
                            "Cell at row 3 column B looked like a date \u2014 imported as text '2027-03-16T12:00:00'.",
                            "Cell at row 5 column B looked like a date \u2014 imported as text '1904-01-02T00:00:00'.",
                            "Cell at row 6 column C had a spreadsheet error \u2014 imported as empty.",
                        }));
}

TEST(ImportXls, Failures) {
  std::string cells = rec(0x0203, cell(0, 0, 0) + f64(1));
  struct Case {
    const char* what;
    std::string bytes;
    std::string text, cause;
  };
  const std::vector<Case> cases = {
      {"encrypted", compound(workbook(rec(0x002F, le16(1) + std::string(52, '\0')), {{"S", cells}})),
       "Could not read Excel (.xls) file: the workbook is encrypted", ""},
      {"older workbook", compound(workbook("", {{"S", cells}}), "Book"),
       "Could not read Excel (.xls) file: not an Excel 97-2003 (BIFF8) workbook", ""},
      {"no workbook stream", compound("data", "Other"), "Could not read Excel (.xls) file: the file holds no workbook stream",
       ""},
      {"FAT sector outside the file",
       [&] {
         std::string b = compound(workbook("", {{"S", cells}}));
         return b.replace(76, 4, le32(0x00FFFFFF));  // the header's first FAT sector
       }(),
       "Could not read Excel (.xls) file: the file's allocation table cannot be read", ""},
      {"no sheets", compound(workbook("", {})), "reading first sheet of .xls", "Workbook has no sheets."},
      {"sheet offset past the end", compound(bof(0x0005) + rec(0x0085, le32(99999) + std::string(2, '\0') + "\x01" + '\0' + "S") + eof()),
       "reading first sheet of .xls", "Failed to read sheet 'S': substream offset is past the end of the workbook stream"},
      {"missing shared string", compound(workbook("", {{"S", rec(0x00FD, cell(0, 0, 0) + le32(3))}})),
       "reading first sheet of .xls", "Failed to read sheet 'S': cell names shared string 3, which does not exist"},
  };
  for (const auto& c : cases) {
    std::string cause;
    EXPECT_EQ(failure(c.bytes, &cause), c.text) << c.what;
    EXPECT_EQ(cause, c.cause) << c.what;
  }
  std::string text = failure("not a compound file at all, just some text that is long enough to look at");
  EXPECT_TRUE(text.starts_with("Could not read Excel (.xls) file: ")) << text;
}

namespace {

// A version-3 compound file by hand: FAT in sector 0, directory in sector 1, the
// "Workbook" stream in sectors 2..9, with the FAT entries given.
std::string compound_by_hand(const std::string& stream, const std::map<std::uint32_t, std::uint32_t>& fat_changes) {
  const std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  std::string header = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0') + le16(0x3E) +
                       le16(3) + le16(0xFFFE) + le16(9) + le16(6) + std::string(6, '\0') + le32(0) + le32(1) +
                       le32(1) + le32(0) + le32(0x1000) + le32(kEnd) + le32(0) + le32(kEnd) + le32(0) + le32(0);
  for (int i = 1; i < 109; ++i) header += le32(kFree);
  std::vector<std::uint32_t> fat(128, kFree);
  fat[0] = kFatSect;
  fat[1] = kEnd;
  for (std::uint32_t s = 2; s < 9; ++s) fat[s] = s + 1;
  fat[9] = kEnd;
  for (auto [k, v] : fat_changes) fat[k] = v;
  std::string fat_sector;
  for (auto v : fat) fat_sector += le32(v);
  auto entry = [&](std::u16string_view name, int type, std::uint32_t child, std::uint32_t start, std::uint32_t size) {
    std::string e = utf16(name);
    e += std::string(64 - e.size(), '\0');
    e += le16(static_cast<unsigned>((name.size() + 1) * 2)) + static_cast<char>(type) + '\x01' + le32(kFree) +
         le32(kFree) + le32(child) + std::string(36, '\0') + le32(start) + le32(size) + le32(0);
    return e;
  };
  std::string empty = std::string(64, '\0') + le16(0) + '\0' + '\0' + le32(kFree) + le32(kFree) + le32(kFree) +
                      std::string(48, '\0');
  std::string dir = entry(u"Root Entry", 5, 1, kEnd, 0) + entry(u"Workbook", 2, kFree, 2, 4096) + empty + empty;
  std::string data = stream;
  data.resize(4096, '\0');
  return header + fat_sector + dir + data;
}

// A compound file whose directory holds `storages` storages, each inside the last, beside
// the "Workbook" stream, in sectors of 2^shift bytes: the FAT first, then the DIFAT
// sectors that list the FAT sectors past the header's 109, the directory and the stream.
std::string nested_storages(std::size_t storages, const std::string& stream, unsigned shift = 9) {
  const std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD, kDifSect = 0xFFFFFFFC;
  const std::size_t sector = std::size_t{1} << shift, per = sector / 4, entries = storages + 2;
  std::string data = stream;
  data.resize(std::max<std::size_t>(data.size(), 4096), '\0');  // kept out of the mini stream
  const std::size_t dir = (entries * 128 + sector - 1) / sector, body = (data.size() + sector - 1) / sector;
  std::size_t fat = 1, difat = 0;
  for (;;) {
    std::size_t need = (fat + difat + dir + body + per - 1) / per;
    std::size_t need_difat = need > 109 ? (need - 109 + per - 2) / (per - 1) : 0;
    if (need <= fat && need_difat <= difat) break;
    fat = std::max(fat, need);
    difat = std::max(difat, need_difat);
  }
  const auto first_dir = static_cast<std::uint32_t>(fat + difat), first_data = static_cast<std::uint32_t>(first_dir + dir);
  std::string header = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(16, '\0') + le16(0x3E) +
                       le16(shift == 12 ? 4 : 3) + le16(0xFFFE) + le16(shift) + le16(6) + std::string(6, '\0') +
                       le32(0) + le32(static_cast<std::uint32_t>(fat)) + le32(first_dir) + le32(0) + le32(0x1000) +
                       le32(kEnd) + le32(0) + le32(difat ? static_cast<std::uint32_t>(fat) : kEnd) +
                       le32(static_cast<std::uint32_t>(difat));
  for (std::uint32_t i = 0; i < 109; ++i) header += le32(i < fat ? i : kFree);
  header.resize(std::max<std::size_t>(512, sector), '\0');
  std::vector<std::uint32_t> table(fat * per, kFree);
  for (std::size_t i = 0; i < fat; ++i) table[i] = kFatSect;
  for (std::size_t i = 0; i < difat; ++i) table[fat + i] = kDifSect;
  auto chain = [&](std::size_t first, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) table[first + k] = k + 1 < n ? static_cast<std::uint32_t>(first + k + 1) : kEnd;
  };
  chain(first_dir, dir);
  chain(first_data, body);
  std::string out = header;
  for (auto v : table) out += le32(v);
  for (std::size_t j = 0; j < difat; ++j) {
    for (std::size_t k = 0; k + 1 < per; ++k) {
      std::size_t listed = 109 + j * (per - 1) + k;
      out += le32(listed < fat ? static_cast<std::uint32_t>(listed) : kFree);
    }
    out += le32(j + 1 < difat ? static_cast<std::uint32_t>(fat + j + 1) : kEnd);
  }
  auto entry = [&](std::u16string_view name, int type, std::uint32_t right, std::uint32_t child, std::uint32_t start,
                   std::uint32_t size) {
    std::string e = utf16(name);
    e += std::string(64 - e.size(), '\0');
    e += le16(static_cast<unsigned>((name.size() + 1) * 2)) + static_cast<char>(type) + '\x01' + le32(kFree) +
         le32(right) + le32(child) + std::string(36, '\0') + le32(start) + le32(size) + le32(0);
    return e;
  };
  out += entry(u"Root Entry", 5, kFree, 1, kEnd, 0);
  out += entry(u"Workbook", 2, storages ? 2 : kFree, kFree, first_data, static_cast<std::uint32_t>(data.size()));
  for (std::size_t k = 2; k < entries; ++k)
    out += entry(u"S", 1, kFree, k + 1 < entries ? static_cast<std::uint32_t>(k + 1) : kFree, 0, 0);
  out.resize(header.size() + (std::size_t{first_data} << shift), '\0');
  return out + data + std::string(body * sector - data.size(), '\0');
}

}  // namespace

TEST(ImportXls, SectorChainsAreBounded) {
  std::string stream = workbook("", {{"S", rec(0x00FD, cell(0, 0, 0) + le32(0))}});
  // The hand-built container reads (the cell then names a missing string).
  std::string cause;
  EXPECT_EQ(failure(compound_by_hand(stream, {}), &cause), "reading first sheet of .xls");
  EXPECT_EQ(cause, "Failed to read sheet 'S': cell names shared string 0, which does not exist");
  // A directory chain that points back at itself ends at the loop, after the one sector
  // it has; a workbook stream whose chain loops is refused. Neither spins.
  cause.clear();
  EXPECT_EQ(failure(compound_by_hand(stream, {{1, 1}}), &cause), "reading first sheet of .xls");
  EXPECT_EQ(cause, "Failed to read sheet 'S': cell names shared string 0, which does not exist");
  EXPECT_EQ(failure(compound_by_hand(stream, {{5, 3}})),
            "Could not read Excel (.xls) file: the workbook stream cannot be read");
}

TEST(ImportCost, XlsFollowsContentNotClaimedCoordinates) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not fit the sanitizer's shadow memory";
#endif
  auto number = [](unsigned row, unsigned col) { return rec(0x0203, cell(row, col, 0) + f64(1)); };
  std::string name = rec(0x0204, cell(0, 0, 0) + str8("Name"));
  // Three million empty shared strings in CONTINUE records, one named by an empty cell.
  const std::uint32_t count = 3'000'000;
  std::string empties(std::size_t{count} * 3, '\0');
  std::string sst = rec(0x00FC, le32(count) + le32(count));
  for (std::size_t at = 0; at < empties.size(); at += 8220) sst += rec(0x003C, empties.substr(at, 8220));
  empties = {};
  // A record whose characters run on through CONTINUE records, each starting again with the
  // option byte.
  auto continued = [](unsigned type, const std::string& head, const std::string& chars, char option) {
    std::size_t take = (8224 - head.size()) / 2 * 2;
    std::string out = rec(type, head + chars.substr(0, take));
    for (std::size_t at = take; at < chars.size(); at += 8222) out += rec(0x003C, option + chars.substr(at, 8222));
    return out;
  };
  // One shared string of 32,767 CJK characters in every kept cell.
  std::string long_sst = continued(0x00FC, le32(3300) + le32(1) + le16(32767) + '\x01',
                                   utf16(std::u16string(32767, u'\u4E2D')), '\x01');
  std::string every_cell;
  for (unsigned r = 0; r < 33; ++r)
    for (unsigned c = 0; c < 100; ++c) every_cell += rec(0x00FD, cell(r, c, 0) + le32(0));
  // One number format of 65,535 characters shown by 500,000 cells.
  std::string long_format = continued(0x041E, le16(164) + le16(65535) + '\0', std::string(65535, '0'), '\0') +
                            xf(0) + xf(164);
  std::string numbers;
  for (unsigned r = 0; r < 5000; ++r) {
    std::string row = le16(r) + le16(0);
    for (int c = 0; c < 100; ++c) row += le16(1) + rk_int(1);
    numbers += rec(0x00BD, row + le16(99));
  }
  struct Case {
    const char* what;
    std::string bytes, answer;
  };
  const std::vector<Case> cases = {
      {"a cell far past the last column", compound(workbook("", {{"Only", name + number(0, 65535)}})),
       "reading first sheet of .xls / Failed to read sheet 'Only': cell CRXP1 is outside the sheet (columns A to IV, "
       "rows 1 to 65536)"},
      {"cells in the first and the last column", compound(workbook("", {{"Only", name + number(0, 255)}})),
       "File contains 256 mappings; the maximum is 100."},
      {"millions of empty shared strings",
       compound(workbook(sst, {{"Only", name + rec(0x00FD, cell(0, 200, 0) + le32(count - 1))}})), "ok: 1 columns"},
      {"a long shared string in every kept cell", compound(workbook(long_sst, {{"Only", every_cell}})),
       "ok: 100 columns"},
      {"a long number format shown by many cells", compound(workbook(long_format, {{"Only", numbers}})),
       "ok: 100 columns | Rows beyond row 33 were ignored."},
      {"a long sheet name in a failure",
       compound(workbook("", {{std::string(255, 'N'), rec(0x00FD, cell(0, 0, 0) + le32(3))}})),
       "reading first sheet of .xls / Failed to read sheet '" + std::string(100, 'N') +
           "\u2026': cell names shared string 3, which does not exist"},
      // libgsf builds the directory tree recursively, one stack frame per level.
      {"34,000 storages each inside the last", nested_storages(34'000, workbook("", {{"Only", name}})),
       "Could not read Excel (.xls) file: the file's internal directory holds 34004 entries; the maximum is 4096"},
      {"34,000 nested storages in 64-byte sectors, the FAT listed through the DIFAT chain",
       nested_storages(34'000, workbook("", {{"Only", name}}), 6),
       "Could not read Excel (.xls) file: the file's internal directory holds 34002 entries; the maximum is 4096"},
      {"as many nested storages as the limit allows", nested_storages(4094, workbook("", {{"Only", name}})),
       "ok: 1 columns"},
      {"one past the limit in 4096-byte sectors", nested_storages(4095, workbook("", {{"Only", name}}), 12),
       "Could not read Excel (.xls) file: the file's internal directory holds 4128 entries; the maximum is 4096"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(c.bytes.size(), kMaxImportBytes) << c.what;
    EXPECT_EQ(import_test::answer_within("xls", c.bytes, 100u << 20, std::chrono::seconds(10)), c.answer) << c.what;
  }
}
