// The import reader on XLS workbooks: the generated fixture and hand-built BIFF8 streams in
// compound files written here, valid or broken on purpose.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/temp_dir.h"
#include "track_mappings/compound_writer.h"
#include "track_mappings/import/compound_file.h"
#include "track_mappings/import/parse.h"
#include "track_mappings/import_bounded.h"
#include "track_mappings/import_sample.h"

using namespace stemcard;
using namespace stemcard::import;
using stemcard::testing::read_file;
using namespace stemcard::import_test;

namespace {

// Writes the low 16 bits as two little-endian bytes, so le16(0x1234) is "\x34\x12"; le32 joins two
// of these, low half first.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8 & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// Copies the double's IEEE bits and writes them little-endian, low 32 bits first, as BIFF8 stores
// numbers.
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
// A BIFF record: 16-bit type, 16-bit length of the data, then the data.
std::string rec(unsigned type, const std::string& data) { return le16(type) + le16(static_cast<unsigned>(data.size())) + data; }
std::string utf16(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += le16(c);
  return out;
}
// A compressed (8-bit) unicode string with a 16-bit length.
std::string str8(std::string_view s) { return le16(static_cast<unsigned>(s.size())) + '\0' + std::string(s); }
// The six-byte row, column and XF-index prefix each cell record here begins with.
std::string cell(unsigned row, unsigned col, unsigned xf) { return le16(row) + le16(col) + le16(xf); }
// An RK integer: the value shifted left two bits with bit 1 set and bit 0 (divide by 100) clear,
// so rk_int(7) is 30.
std::string rk_int(std::int32_t v) { return le32(static_cast<std::uint32_t>(v) << 2 | 0x02); }

std::string bof(unsigned kind) { return rec(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); }
std::string eof() { return rec(0x000A, ""); }
// An XF record whose second field is the number format id; each XF's index is its place in the
// order written, and cell records name that index.
std::string xf(unsigned fmt) { return rec(0x00E0, le16(0) + le16(fmt) + std::string(16, '\0')); }

// Globals (with the sheets' offsets filled in) followed by each sheet's substream.
std::string workbook(const std::string& globals_body, const std::vector<std::pair<std::string, std::string>>& sheets) {
  // Builds the globals from given sheet offsets; each sheet record holds a 4-byte offset, two zero
  // bytes, a one-byte name length, a zero option byte and the name.
  auto globals = [&](const std::vector<std::uint32_t>& offsets) {
    std::string g = bof(0x0005) + globals_body;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      const auto& name = sheets[i].first;
      g += rec(0x0085, le32(offsets[i]) + std::string(2, '\0') + static_cast<char>(name.size()) + '\0' + name);
    }
    return g + eof();
  };
  std::vector<std::uint32_t> offsets(sheets.size(), 0);
  // The globals' size does not depend on the offset values, so a build with zeros measures where
  // the first sheet starts; the final build fills in the real offsets.
  std::size_t at = globals(offsets).size();
  std::string body;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Each sheet begins after the globals and every earlier sheet, counted from the start of the
    // stream.
    offsets[i] = static_cast<std::uint32_t>(at + body.size());
    body += bof(0x0010) + sheets[i].second + eof();
  }
  return globals(offsets) + body;
}

std::u16string ascii16(std::string_view s) { return {s.begin(), s.end()}; }

// A compound file holding one stream at its root (in the mini stream when it is short).
std::string compound(const std::string& stream, const char* name = "Workbook") {
  return build_cfb({cfb_root(1), cfb_stream(ascii16(name), stream)}).bytes;
}

// Returns the error's message and, when asked, its cause; the cases below show an empty cause for
// container errors and the reason for failures inside the first sheet.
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
  // The generated .xls must meet the shared expectations of check_import_sample.
  check_import_sample(parse_import_bytes("xls", bytes));
}

// In the SST, "Split" declares ten characters but holds five, so the first CONTINUE opens with
// option byte 0x01 and carries the other five as UTF-16; "Rich" has option 0x0C (runs and phonetic
// flags), 2 runs of 4 bytes and 6 bytes of phonetic data, hence the 8 and 6 trailing bytes.
TEST(ImportXls, RecordsOfAHandBuiltWorkbook) {
  // Shared strings across two CONTINUE records: "Split→Here" changes from 8-bit to UTF-16
  // characters at the first; "Rich" carries formatting runs and phonetic data; "Fresh"
  // begins right at the start of the second.
  std::string sst = rec(0x00FC, le32(5) + le32(5) + str8("Strings") + le16(10) + '\0' + "Split") +
                    rec(0x003C, std::string(1, '\x01') + utf16(u"\u2192Here") + le16(4) + '\x0C' + le16(2) + le32(6) +
                                    "Rich" + std::string(8, '\x01') + std::string(6, '\x02')) +
                    rec(0x003C, str8("Fresh") + str8("Formulas"));
  // XF indices follow the order written: 0 General, 1 the custom format 164, 2 built-in format 14;
  // cells choose among them by the third cell() argument.
  std::string globals = rec(0x0022, le16(1)) +  // the 1904 date system
                        rec(0x041E, le16(164) + str8("yyyy-mm-dd hh:mm")) + xf(0) + xf(164) + xf(14) + sst;
  auto formula = [](unsigned row, unsigned col, const std::string& result) {
    return rec(0x0006, cell(row, col, 0) + result + std::string(6, '\0'));
  };
  auto special = [](unsigned kind, unsigned value) {
    // A non-number formula result: byte 0 is the kind (0 string, 1 boolean, 2 error, 3 empty),
    // byte 2 the value, and the closing 0xFFFF marks that the eight bytes are no double.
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
  // Row 0 holds the headers. Row 1's multi-RK record gives B = 7 and C = 1.23, as 123 with both
  // low flag bits set is an integer divided by 100. B3 uses XF 1, so 45000.5 in the 1904 system is
  // a date; B5 uses XF 2, so RK 1 is a date too. C4's string result comes from the record after
  // its formula; A5 and C6 hold error values, A6 an empty result.
  auto p = parse_import_bytes("xls", compound(workbook(globals, {{"Only", cells}})));
  ASSERT_EQ(p.columns.size(), 3u);
  EXPECT_EQ(p.columns[0].name, "Strings");
  EXPECT_EQ(p.columns[1].name, "Numb\u00e9rs");
  EXPECT_EQ(p.columns[2].name, "Formulas");
  using S = std::vector<std::optional<std::string>>;
  auto first5 = [](const ParsedColumn& c) { return S(c.tracks.begin(), c.tracks.begin() + 5); };
  EXPECT_EQ(first5(p.columns[0]), (S{"Split\u2192Here", "Rich", "Fresh", std::nullopt, std::nullopt}));
  // Column B down the rows: the RK integer, 45000.5 as a 1904-system date, the boolean, RK 1 under
  // format 14 (the day after 1904-01-01), and the RK float 0.5.
  EXPECT_EQ(first5(p.columns[1]), (S{"7", "2027-03-16T12:00:00", "TRUE", "1904-01-02T00:00:00", "0.5"}));
  EXPECT_EQ(first5(p.columns[2]), (S{"1.23", "2.5", "Text result", "FALSE", std::nullopt}));
  // Warnings come column by column, top to bottom within each: A5, then B3 and B5, then C6; the
  // empty formula result in A6 gives none.
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "Cell at row 5 column A had a spreadsheet error \u2014 imported as empty.",
                            "Cell at row 3 column B looked like a date \u2014 imported as text '2027-03-16T12:00:00'.",
                            "Cell at row 5 column B looked like a date \u2014 imported as text '1904-01-02T00:00:00'.",
                            "Cell at row 6 column C had a spreadsheet error \u2014 imported as empty.",
                        }));
}

TEST(ImportXls, Failures) {
  // One number cell, so each sheet is valid and only the broken part fails.
  std::string cells = rec(0x0203, cell(0, 0, 0) + f64(1));
  struct Case {
    const char* what;
    std::string bytes;
    std::string text, cause;
  };
  // Container failures give their message with an empty cause; failures inside the first sheet
  // give the fixed text "reading first sheet of .xls" and put the reason in the cause.
  const std::vector<Case> cases = {
      {"encrypted", compound(workbook(rec(0x002F, le16(1) + std::string(52, '\0')), {{"S", cells}})),
       "Could not read Excel (.xls) file: the workbook is encrypted", ""},
      {"older workbook", compound(workbook("", {{"S", cells}}), "Book"),
       "Could not read Excel (.xls) file: not an Excel 97-2003 (BIFF8) workbook", ""},
      {"no workbook stream", compound("data", "Other"), "Could not read Excel (.xls) file: the file holds no workbook stream",
       ""},
      {"FAT sector outside the file",
       [&] {
         // Sector 0x00FFFFFF lies far past the end of this small file.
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
  // Input that is not a compound file at all has only its message prefix checked.
  std::string text = failure("not a compound file at all, just some text that is long enough to look at");
  EXPECT_TRUE(text.starts_with("Could not read Excel (.xls) file: ")) << text;
}

namespace {

// `storages` storages, each inside the last, beside the "Workbook" stream at the root.
std::string nested_storages(std::size_t storages, const std::string& stream, unsigned shift = 9) {
  // Entry 0 is the root and entry 1 the workbook stream, which links to entry 2 when storages
  // exist; storage k links to k + 1 and the last to none, so nested_storages(2, s) has entries 0
  // to 3.
  std::vector<CfbEntry> entries = {cfb_root(1), cfb_stream(u"Workbook", stream, kCfbNone, storages ? 2u : kCfbNone)};
  for (std::size_t k = 2; k < storages + 2; ++k)
    entries.push_back(cfb_storage(u"S", k + 1 < storages + 2 ? static_cast<std::uint32_t>(k + 1) : kCfbNone));
  // shift is the sector shift: 9 for 512-byte and 12 for 4096-byte sectors.
  return build_cfb(std::move(entries), {shift}).bytes;
}

const char* kCantRead = "Could not read Excel (.xls) file: the workbook stream cannot be read";
const char* kNoDirectory = "Could not read Excel (.xls) file: the file's directory cannot be read";
const char* kNoFat = "Could not read Excel (.xls) file: the file's allocation table cannot be read";

// Builds the message for a header outside the accepted versions and sizes, showing the fields as
// read from the file.
std::string unsupported_header(unsigned version, unsigned shift, unsigned mini_shift, unsigned cutoff) {
  return fmt::format(
      "Could not read Excel (.xls) file: the file's container header is not one Excel writes (version {}, sector "
      "shift {}, mini sector shift {}, mini-stream cutoff {}; expected version 3 with 512-byte or version 4 with "
      "4096-byte sectors, 64-byte mini sectors and a 4096-byte cutoff)",
      version, shift, mini_shift, cutoff);
}

// The root storage holding, in a sibling tree, two property streams, a storage with a
// "Workbook" stream of its own (never the one read), and `book` as "Workbook".
std::vector<CfbEntry> beside_others(const std::string& book) {
  return {cfb_root(4),
          cfb_stream(u"Workbook", book, kCfbNone, 3),
          cfb_stream(u"\u0005SummaryInformation", std::string(200, 'S')),
          cfb_stream(u"\u0005DocumentSummaryInformation", std::string(5000, 'D')),
          cfb_storage(u"_VBA_PROJECT_CUR", 5, 2, 1),
          cfb_stream(u"Workbook", std::string(300, 'W'))};
}

}  // namespace

// The workbook read through containers laid out as other writers do reads as in the one
// container the other tests use: the xlwt fixture's stream, and a short one kept in the
// mini stream.
TEST(ImportXls, ValidContainersReadTheSame) {
  // compound_workbook_stream takes the workbook stream out of a container, so the fixture's own
  // stream can be rewrapped in other layouts.
  const std::string fixture = compound_workbook_stream(
      read_file(std::string(STEMCARD_SOURCE_DIR) + "/tests/track_mappings/fixtures/import_sample.xls"));
  const std::string small = workbook("", {{"S", rec(0x0204, cell(0, 0, 0) + str8("Name")) +
                                                    rec(0x0204, cell(1, 0, 0) + str8("Kick"))}});
  // Against the 4096-byte mini-stream cutoff, the fixture's stream lies in regular sectors and the
  // small one in the mini stream, so both paths are covered.
  ASSERT_GE(fixture.size(), 4096u) << "the fixture's stream is expected outside the mini stream";
  ASSERT_LT(small.size(), 4096u);
  auto one = [](const std::string& book) { return std::vector<CfbEntry>{cfb_root(1), cfb_stream(u"Workbook", book)}; };
  struct Case {
    const char* what;
    std::vector<CfbEntry> entries;
    CfbOptions options;
    std::function<void(Cfb&)> change;
  };
  // Every layout runs for both streams; the fixture is also parsed in full, the small stream only
  // compared byte for byte.
  for (const std::string* book : {&fixture, &small}) {
    // The second option is a FAT sector count: 240 exceed the header's 109 slots, so the rest are
    // listed in DIFAT sectors. The mini-FAT case writes a count of 1 at header offset 64 under a
    // longer chain, and the version-3 case fills bytes 124 to 127 of the workbook entry, the
    // size's high half, which version 3 does not use.
    const std::vector<Case> cases = {
        {"512-byte sectors", one(*book), {9}, nullptr},
        {"4096-byte sectors", one(*book), {12}, nullptr},
        {"beside other streams", beside_others(*book), {9}, nullptr},
        {"beside other streams, 4096-byte sectors", beside_others(*book), {12}, nullptr},
        {"the FAT listed through DIFAT sectors", one(*book), {9, 240}, nullptr},
        {"a mini-FAT chain longer than its count", beside_others(*book), {9, 0, 3},
         [](Cfb& f) { f.put32(64, 1); }},
        {"a version-3 size whose high half holds other bytes", one(*book), {9},
         [](Cfb& f) { f.put32(f.entry_at(1) + 124, 0xDEADBEEF); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Cfb file = build_cfb(c.entries, c.options);
      if (c.change) c.change(file);
      // Each layout must give back the same stream bytes; the label tells which stream failed.
      EXPECT_EQ(compound_workbook_stream(file.bytes), *book) << (book == &small ? "small" : "fixture");
      if (book == &fixture) check_import_sample(parse_import_bytes("xls", file.bytes));
    }
  }
}

// Containers broken on purpose: each is refused with a clear error or read correctly, in a
// child bounded in memory and time, never ending by a signal.
TEST(ImportXls, CraftedContainers) {
#if defined(__SANITIZE_ADDRESS__)
  // The child runs under an address-space limit that the sanitizer's shadow memory would exceed,
  // so such builds skip the test.
  GTEST_SKIP() << "an address-space limit does not fit the sanitizer's shadow memory";
#endif
  const std::string name = rec(0x0204, cell(0, 0, 0) + str8("Name"));
  const std::string small = workbook("", {{"Only", name}});
  // Past the mini-stream cutoff: the padding after the last EOF is never read.
  const std::string big = small + std::string(3 * 4096, '\0');
  // A stream of two mini sectors.
  const std::string two_mini = workbook("", {{"Only", name + rec(0x0204, cell(1, 0, 0) + str8(std::string(60, 'K')))}});
  // More than 64 bytes means the stream takes two 64-byte mini sectors.
  ASSERT_GT(two_mini.size(), 64u);
  auto one = [](const std::string& book) { return std::vector<CfbEntry>{cfb_root(1), cfb_stream(u"Workbook", book)}; };
  auto after_padding = [](const std::string& book) {
    // The 3000-byte padding stream, under the cutoff, also lives in the mini stream, so the mini
    // stream spans several 512-byte sectors before the workbook.
    return std::vector<CfbEntry>{cfb_root(1), cfb_stream(u"Padding", std::string(3000, 'P'), kCfbNone, 2),
                                 cfb_stream(u"Workbook", book)};
  };
  auto wide_directory = [](const std::string& book) {  // a directory of two 512-byte sectors
    // Seven entries of 128 bytes make 896 bytes, more than the four a 512-byte sector holds.
    std::vector<CfbEntry> e = {cfb_root(1)};
    for (std::uint32_t k = 1; k < 6; ++k) e.push_back(cfb_stream(u"Other", "x", kCfbNone, k + 1));
    e.push_back(cfb_stream(u"Workbook", book));
    return e;
  };
  // The header counts one mini-FAT sector; its chain runs on through 70,000 sectors the
  // FAT has entries for but the file does not hold.
  auto mini_fat_runs_on = [](Cfb& f) {
    f.put32(64, 1);
    std::uint32_t from = f.mini_fat.back();
    // 70,000 links: with 4096-byte sectors the chain claims about 287 MB, far past the 100 MiB the
    // child may use.
    for (std::uint32_t s = 1000; s < 71'000; ++s) {
      f.set_fat(from, s);
      from = s;
    }
    f.set_fat(from, kCfbEnd);
  };
  // answer_within reports a parse as "ok: N columns" with warnings after " | ", and a failure as
  // its message with the cause after " / ".
  const std::string ok = "ok: 1 columns";
  struct Case {
    const char* what;
    std::vector<CfbEntry> entries;
    CfbOptions options;
    std::function<void(Cfb&)> change;
    std::string answer;
  };
  // The FAT counts leave entries for sector 70,999: 560 512-byte sectors of 128 entries, 70
  // 4096-byte ones of 1024, or 5 65,536-byte ones of 16,384, each over 71,000. 65,536-byte sectors
  // are refused at the header before any chain is read.
  const std::vector<Case> cases = {
      // The header counts one mini-FAT sector; the chain has thousands.
      {"a mini-FAT chain longer than its count, 512-byte sectors", one(small), {9, 0, 2000},
       [](Cfb& f) { f.put32(64, 1); }, ok},
      {"a mini-FAT chain longer than its count, 4096-byte sectors", one(small), {12, 0, 300},
       [](Cfb& f) { f.put32(64, 1); }, ok},
      {"a mini-FAT chain longer than its count, 65,536-byte sectors", one(small), {16, 0, 20},
       [](Cfb& f) { f.put32(64, 1); }, unsupported_header(3, 16, 6, 4096)},
      {"a mini-FAT chain through 70,000 sectors past the file, 512-byte sectors", one(small), {9, 560}, mini_fat_runs_on,
       kCantRead},
      {"a mini-FAT chain through 70,000 sectors past the file, 4096-byte sectors", one(small), {12, 70},
       mini_fat_runs_on, kCantRead},
      {"a mini-FAT chain through 70,000 sectors past the file, 65,536-byte sectors", one(small), {16, 5},
       mini_fat_runs_on, unsupported_header(3, 16, 6, 4096)},
      {"a mini-FAT chain that loops, counted as one", one(small), {12, 0, 3},
       [](Cfb& f) {
         // Sets the count to 1 and points the third mini-FAT sector back at the first, so the
         // chain cycles.
         f.put32(64, 1);
         f.set_fat(f.mini_fat[2], f.mini_fat[0]);
       },
       kCantRead},
      {"the workbook's FAT chain loops", one(big), {9},
       [](Cfb& f) { f.set_fat(f.chains[1][2], f.chains[1][0]); }, kCantRead},
      {"the workbook's FAT chain points at itself", one(big), {9},
       [](Cfb& f) { f.set_fat(f.chains[1][0], f.chains[1][0]); }, kCantRead},
      {"the DIFAT chain loops", one(big), {9, 400},
       [](Cfb& f) { f.put32(f.at(f.difat[1]) + 127 * 4, f.difat[0]); }, kNoFat},
      {"the DIFAT chain ends early", one(big), {9, 400},
       [](Cfb& f) { f.put32(f.at(f.difat[0]) + 127 * 4, kCfbEnd); }, kNoFat},
      {"the directory's chain loops", wide_directory(small), {9},
       [](Cfb& f) { f.set_fat(f.directory[1], f.directory[0]); }, kNoDirectory},
      {"the mini-FAT chain loops", one(small), {9, 0, 2},
       [](Cfb& f) { f.set_fat(f.mini_fat[1], f.mini_fat[0]); }, kCantRead},
      {"the mini stream's chain loops", after_padding(small), {9},
       [](Cfb& f) { f.set_fat(f.mini_stream.back(), f.mini_stream[0]); }, kCantRead},
      {"the workbook's mini chain loops", one(two_mini), {9},
       [](Cfb& f) { f.set_mini_fat(f.chains[1][1], f.chains[1][0]); }, kCantRead},
      {"the workbook's chain runs past the end of the file", one(big), {9},
       [](Cfb& f) { f.set_fat(f.chains[1][1], 100'000); }, kCantRead},
      {"the workbook's chain ends early", one(big), {9},
       [](Cfb& f) { f.set_fat(f.chains[1][1], kCfbEnd); }, kCantRead},
      {"the workbook's mini chain runs past the mini stream", one(two_mini), {9},
       [](Cfb& f) { f.set_mini_fat(f.chains[1][0], 5000); }, kCantRead},
      {"the directory starts past the end of the file", one(small), {9},
       [](Cfb& f) { f.put32(48, 100'000); }, kNoDirectory},
      {"the mini stream starts past the end of the file", one(small), {9},
       [](Cfb& f) { f.put32(f.entry_at(0) + 116, 100'000); }, kCantRead},
      {"a FAT sector past the end of the file", one(small), {9},
       [](Cfb& f) { f.put32(76, 100'000); }, kNoFat},
      {"more FAT sectors claimed than the file holds", one(small), {9},
       [](Cfb& f) { f.put32(44, 1'000'000); }, kNoFat},
      {"the workbook's size past the file", one(big), {9},
       [](Cfb& f) { f.put32(f.entry_at(1) + 120, 0x7FFFFFFF); },
       "Could not read Excel (.xls) file: the workbook stream is larger than the file"},
      {"a version-4 size past the file", one(big), {12},
       [](Cfb& f) { f.put32(f.entry_at(1) + 124, 1); },
       "Could not read Excel (.xls) file: the workbook stream is larger than the file"},
      {"the file cut short inside the workbook", one(big), {9},
       [](Cfb& f) { f.bytes.resize(f.bytes.size() - 600); }, kCantRead},
      // The sibling tree is walked once over each entry: links back or to nowhere are passed over.
      {"two entries naming each other as siblings", beside_others(small), {9},
       [](Cfb& f) { f.put32(f.entry_at(3) + 72, 1); }, ok},
      {"an entry naming itself as its sibling", beside_others(small), {9},
       [](Cfb& f) { f.put32(f.entry_at(3) + 68, 3); }, ok},
      {"every entry naming the root's first as its sibling", wide_directory(small), {9},
       [](Cfb& f) {
         // Every non-root entry names entry 1 as a sibling; the walk must still finish having
         // reached the workbook.
         for (std::uint32_t id = 1; id < 7; ++id) f.put32(f.entry_at(id) + 68, 1);
       },
       ok},
      {"a sibling past the directory's end", one(small), {9},
       [](Cfb& f) { f.put32(f.entry_at(1) + 72, 70'000); }, ok},
      {"the first entry is not the root", one(small), {9},
       [](Cfb& f) { f.bytes[f.entry_at(0) + 66] = 1; }, kNoDirectory},
      {"a storage named Workbook", one(small), {9},
       [](Cfb& f) { f.bytes[f.entry_at(1) + 66] = 1; },
       "Could not read Excel (.xls) file: the file holds no workbook stream"},
      {"1024-byte sectors", one(small), {10}, nullptr, unsupported_header(3, 10, 6, 4096)},
      {"64-byte sectors", one(small), {6}, nullptr, unsupported_header(3, 6, 6, 4096)},
      {"version 4 with 512-byte sectors", one(small), {9},
       [](Cfb& f) { f.put32(26, 4 | 9u << 16); }, unsupported_header(4, 9, 6, 4096)},
      {"128-byte mini sectors", one(small), {9}, [](Cfb& f) { f.bytes[32] = 7; }, unsupported_header(3, 9, 7, 4096)},
      {"a mini-stream cutoff of 2048", one(small), {9}, [](Cfb& f) { f.put32(56, 2048); },
       unsupported_header(3, 9, 6, 2048)},
      {"a header alone", one(small), {9}, [](Cfb& f) { f.bytes.resize(512); }, kNoFat},
  };
  // Header offsets changed above: 26 version and 30 sector shift, 32 mini shift, 44 FAT sector
  // count, 48 directory start, 56 cutoff, 64 mini-FAT count, 76 first FAT sector; entry offsets:
  // 66 type, 68 and 72 siblings, 116 start, 120 and 124 the size's halves; a 512-byte DIFAT
  // sector's last four bytes (127 × 4) link to the next, and 400 FAT sectors need 291 DIFAT slots,
  // three sectors.
  for (const auto& c : cases) {
    Cfb file = build_cfb(c.entries, c.options);
    if (c.change) c.change(file);
    // Every crafted file stays under the import size cap, so each outcome comes from the container
    // itself.
    EXPECT_LT(file.bytes.size(), kMaxImportBytes) << c.what;
    // The child is limited to 100 MiB (100 << 20 bytes) of address space and ten seconds.
    EXPECT_EQ(import_test::answer_within("xls", file.bytes, 100u << 20, std::chrono::seconds(10)), c.answer) << c.what;
  }
}

TEST(ImportCost, XlsFollowsContentNotClaimedCoordinates) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not fit the sanitizer's shadow memory";
#endif
  // A number cell holding 1 at any row and column, whatever the sheet's limits.
  auto number = [](unsigned row, unsigned col) { return rec(0x0203, cell(row, col, 0) + f64(1)); };
  std::string name = rec(0x0204, cell(0, 0, 0) + str8("Name"));
  // Three million empty shared strings in CONTINUE records, one named by an empty cell.
  const std::uint32_t count = 3'000'000;
  // Each empty string is three bytes (zero length and an option byte), 9,000,000 in all; 8220 is a
  // multiple of three, so no string straddles a CONTINUE boundary.
  std::string empties(std::size_t{count} * 3, '\0');
  std::string sst = rec(0x00FC, le32(count) + le32(count));
  for (std::size_t at = 0; at < empties.size(); at += 8220) sst += rec(0x003C, empties.substr(at, 8220));
  empties = {};
  // A record whose characters run on through CONTINUE records, each starting again with the
  // option byte.
  auto continued = [](unsigned type, const std::string& head, const std::string& chars, char option) {
    // 8224 bytes is the largest record body; the first piece is cut to an even count so no UTF-16
    // character splits, and each CONTINUE carries the option byte plus 8222 bytes.
    std::size_t take = (8224 - head.size()) / 2 * 2;
    std::string out = rec(type, head + chars.substr(0, take));
    for (std::size_t at = take; at < chars.size(); at += 8222) out += rec(0x003C, option + chars.substr(at, 8222));
    return out;
  };
  // One shared string of 32,767 CJK characters in every kept cell.
  std::string long_sst = continued(0x00FC, le32(3300) + le32(1) + le16(32767) + '\x01',
                                   utf16(std::u16string(32767, u'\u4E2D')), '\x01');
  // 33 rows × 100 columns give the 3300 references the SST counts, all to one string whose 65,534
  // UTF-16 bytes fill the first record's 8212 and seven CONTINUE records; in UTF-8 each copy is
  // 98,301 bytes, about 324 MB over all cells.
  std::string every_cell;
  for (unsigned r = 0; r < 33; ++r)
    for (unsigned c = 0; c < 100; ++c) every_cell += rec(0x00FD, cell(r, c, 0) + le32(0));
  // One number format of 65,535 characters shown by 500,000 cells.
  std::string long_format = continued(0x041E, le16(164) + le16(65535) + '\0', std::string(65535, '0'), '\0') +
                            xf(0) + xf(164);
  std::string numbers;
  // 5000 rows, each one record of 100 RK integers in columns 0 to 99 under XF 1 (the
  // 65,535-character format), make 500,000 cells; only the first 33 rows are kept, hence the
  // warning.
  for (unsigned r = 0; r < 5000; ++r) {
    std::string row = le16(r) + le16(0);
    for (int c = 0; c < 100; ++c) row += le16(1) + rk_int(1);
    numbers += rec(0x00BD, row + le16(99));
  }
  struct Case {
    const char* what;
    std::string bytes, answer;
  };
  // Column 65535 is CRXP, beyond A to IV; column 255 is IV itself and gives 256 columns, over the
  // 100 allowed. The 255-character sheet name is cut to 100 and an ellipsis, and 34,000 storages
  // make 34,002 entries of 128 bytes, about 4.35 MB of directory.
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
      // Only the root's own entries are walked, and without recursion.
      {"34,000 storages each inside the last", nested_storages(34'000, workbook("", {{"Only", name}})),
       "ok: 1 columns"},
      {"34,000 nested storages in 4096-byte sectors", nested_storages(34'000, workbook("", {{"Only", name}}), 12),
       "ok: 1 columns"},
  };
  for (const auto& c : cases) {
    // Each workbook stays under the import size cap, so only the cost of reading it is tested.
    EXPECT_LT(c.bytes.size(), kMaxImportBytes) << c.what;
    EXPECT_EQ(import_test::answer_within("xls", c.bytes, 100u << 20, std::chrono::seconds(10)), c.answer) << c.what;
  }
}
