// The import reader on XLSX packages: the generated fixture and hand-built packages for
// the odd cases.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "track_mappings/import/parse.h"
#include "track_mappings/import_bounded.h"
#include "track_mappings/import_sample.h"

using namespace stemcard;
using namespace stemcard::import;
using stemcard::testing::read_file;
using stemcard::testing::TempDir;

namespace {

using Parts = std::map<std::string, std::string>;

// A zip package of the given parts.
std::string package(const Parts& parts) {
  // Builds the archive in a temporary directory and hands back its bytes. Entries go in the map's
  // key order, so part names come out sorted by name.
  TempDir dir;
  auto path = (dir / "p.zip").string();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  // The archive bytes are read back while `dir` is still in scope, so the caller gets the whole
  // zip as a string.
  return read_file(path);
}

// Attribute text spliced into root elements: it sets the main spreadsheet namespace as the default
// and binds `r:` to the relationships namespace, which `r:id` on sheet elements needs.
const char* kMain = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  // The type is appended to the relationships namespace after a slash. For example, rel("rId1",
  // "worksheet", "worksheets/sheet1.xml") gives Type ".../relationships/worksheet".
  return fmt::format(R"(<Relationship Id="{}" Type="{}/{}" Target="{}"/>)", id, kRelNs, type, target);
}
std::string rels(const std::string& body) {
  return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         body + "</Relationships>";
}

// A workbook with one sheet of the given sheetData content, plus optional extras.
Parts one_sheet(const std::string& sheet_data, Parts extra = {}, const std::string& workbook_pr = "") {
  // The workbook's relationships always name shared strings and styles, but those parts exist only
  // when `extra` supplies them. The other tests therefore show that a missing target part is
  // tolerated. The styles target is absolute ("/xl/styles.xml") while the others are relative to
  // xl/, so both forms of target get exercised.
  Parts p = {
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml", fmt::format(R"(<workbook {}>{}<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)",
                                      kMain, workbook_pr)},
      {"xl/_rels/workbook.xml.rels", rels(rel("rId1", "worksheet", "worksheets/sheet1.xml") +
                                          rel("rId2", "sharedStrings", "sharedStrings.xml") +
                                          rel("rId3", "styles", "/xl/styles.xml"))},
      {"xl/worksheets/sheet1.xml", fmt::format("<worksheet {}><sheetData>{}</sheetData></worksheet>", kMain, sheet_data)},
  };
  // Entries in `extra` replace same-named parts as well as adding new ones. This is how tests swap
  // in their own workbook.xml or sheet1.xml.
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

// Returns the ImportError message and, if asked, copies its cause. A successful parse returns "(no
// failure)", so a mismatch shows in the assertion rather than as a throw. Other exception types
// are not caught and propagate into the test.
std::string failure(std::string_view ext, const std::string& bytes, std::string* cause = nullptr) {
  try {
    parse_import_bytes(ext, bytes);
  } catch (const ImportError& e) {
    if (cause) *cause = e.cause;
    return e.what();
  }
  return "(no failure)";
}

std::vector<std::optional<std::string>> slots(const ParsedColumn& c, std::size_t n) {
  // Takes the first `n` track slots. `n` must not exceed tracks.size().
  return {c.tracks.begin(), c.tracks.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

TEST(ImportXlsx, GeneratedFixture) {
  // STEMCARD_SOURCE_DIR is a compile definition, so the fixture is found whatever the working
  // directory is.
  auto bytes = read_file(std::string(STEMCARD_SOURCE_DIR) + "/tests/track_mappings/fixtures/import_sample.xlsx");
  check_import_sample(parse_import_bytes("xlsx", bytes));
}

TEST(ImportXlsx, CellKindsOfAHandBuiltPackage) {
  // Shared string 1 is three runs joined, "Ri" + "ch " + "Text" = "Rich Text", and its phonetic
  // `rPh` text is dropped. String 2 turns _x000D_ into a carriage return, and _x005F_ into a
  // literal underscore, so "_x005F_x" reads as "_x".
  std::string strings = fmt::format(
      "<sst {}><si><t>Plain</t></si>"
      "<si><r><t>Ri</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">ch </t></r><r><t>Text</t></r>"
      "<rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh></si>"
      "<si><t>Line_x000D_Break_x005F_x</t></si></sst>",
      kMain);
  // cellXfs are indexed from 0 by a cell's `s`. Index 1 uses built-in format 14, a date. Index 2
  // uses "[h]:mm", an elapsed time. Index 3 uses a format whose "d" is quoted text. The xf in
  // cellStyleXfs does not count as a cell style.
  std::string styles = fmt::format(
      "<styleSheet {}><numFmts><numFmt numFmtId=\"170\" formatCode=\"[h]:mm\"/>"
      "<numFmt numFmtId=\"171\" formatCode=\"0.00&quot;d&quot;\"/></numFmts>"
      "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"170\"/><xf numFmtId=\"171\"/></cellXfs></styleSheet>",
      kMain);
  // Row 1 has references; later rows and cells lean on their predecessors.
  std::string data =
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
      R"(<row><c t="str"><f>A1&amp;"!"</f><v>Formula!</v></c><c t="s"><v>2</v></c></row>)"
      R"(<row><c s="1"><v>1</v></c><c s="2"><v>1.1041666666666667</v></c></row>)"
      R"(<row><c s="3"><v>2.5</v></c><c t="d"><v>2024-01-02T03:04:05</v></c></row>)"
      R"(<row><c t="inlineStr"><is><r><t>In</t></r><r><t>line</t></r></is></c><c t="e"><v>#N/A</v></c></row>)";
  // date1904="1" in workbookPr switches serial dates to the 1904 system for every dated cell in
  // the sheet.
  auto p = parse_import_bytes("xlsx", package(one_sheet(data, {{"xl/sharedStrings.xml", strings}, {"xl/styles.xml", styles}},
                                                        R"(<workbookPr date1904="1"/>)")));
  ASSERT_EQ(p.columns.size(), 2u);
  EXPECT_EQ(p.columns[0].name, "Plain");
  EXPECT_EQ(p.columns[1].name, "Rich Text");
  using S = std::vector<std::optional<std::string>>;
  // 1904 system: serial 1 is 2 January 1904. A format's quoted "d" is no date.
  EXPECT_EQ(slots(p.columns[0], 4), (S{"Formula!", "1904-01-02T00:00:00", "2.5", "Inline"}));
  // B3 holds 1.1041666666666667 days; × 24 = 26.5 hours, written as the ISO duration PT26H30M0S
  // under "[h]:mm". B4's `t="d"` text is kept as given, and B5's error value becomes an empty
  // slot.
  EXPECT_EQ(slots(p.columns[1], 4), (S{"Line\rBreak_x", "PT26H30M0S", "2024-01-02T03:04:05", std::nullopt}));
  // Warnings come in row order. The elapsed-time cell in B3 raises none; only the date serial, the
  // `t="d"` cell and the error cell do.
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "Cell at row 3 column A looked like a date \u2014 imported as text '1904-01-02T00:00:00'.",
                            "Cell at row 4 column B looked like a date \u2014 imported as text '2024-01-02T03:04:05'.",
                            "Cell at row 5 column B had a spreadsheet error \u2014 imported as empty.",
                        }));
}

TEST(ImportXlsx, SheetOrderComesFromTheWorkbook) {
  // The workbook lists "Second" first; its part is sheet2.xml, reached through rId7. Other
  // prefixes for the main namespace are the same elements.
  Parts p = {
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "book/wb.xml"))},
      {"book/wb.xml", fmt::format(R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="{}"><x:sheets>)"
                                  R"(<x:sheet name="Second" sheetId="2" r:id="rId7"/><x:sheet name="First" sheetId="1" r:id="rId3"/>)"
                                  "</x:sheets></x:workbook>",
                                  kRelNs)},
      {"book/_rels/wb.xml.rels", rels(rel("rId3", "worksheet", "sheets/sheet1.xml") + rel("rId7", "worksheet", "sheets/../sheets/sheet2.xml"))},
      {"book/sheets/sheet1.xml", fmt::format(R"(<worksheet {}><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>One</t></is></c></row></sheetData></worksheet>)", kMain)},
      {"book/sheets/sheet2.xml", fmt::format(R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="2"><x:c r="C2" t="inlineStr"><x:is><x:t>Two</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>)")},
  };
  // rId7's target "sheets/../sheets/sheet2.xml" resolves against book/, the workbook's folder, to
  // book/sheets/sheet2.xml.
  auto parsed = parse_import_bytes("xlsx", package(p));
  // The only cell is C2, yet there is exactly one column, named "Two". The range starts at the
  // first used cell rather than at A1, and its first row supplies the names.
  ASSERT_EQ(parsed.columns.size(), 1u);
  EXPECT_EQ(parsed.columns[0].name, "Two");
  EXPECT_EQ(parsed.warnings, std::vector<std::string>{"Only the first sheet was imported. Other sheets were ignored."});
}

TEST(ImportXlsx, TallAndEmptySheets) {
  std::string data;
  // Column A holds 1 to 50 in rows 1 to 50.
  for (int r = 1; r <= 50; ++r) data += fmt::format(R"(<row r="{}"><c r="A{}"><v>{}</v></c></row>)", r, r, r);
  auto tall = parse_import_bytes("xlsx", package(one_sheet(data)));
  EXPECT_EQ(tall.warnings, std::vector<std::string>{kRowsIgnoredWarning});
  ASSERT_EQ(tall.columns.size(), 1u);
  EXPECT_EQ(tall.columns[0].name, "1");
  // Row 1 is the header "1", so slot 0 is row 2 and slot 31 is row 33, holding "33". Rows 34 to 50
  // fall past the 32 slots and give the warning.
  EXPECT_EQ(tall.columns[0].tracks[31], "33");
  // Styled cells without a value do not make a range.
  auto empty = parse_import_bytes("xlsx", package(one_sheet(R"(<row r="4"><c r="D4" s="0"/></row>)")));
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

// Problems with the package surface in the message itself. Problems with the first sheet give the
// message "reading first sheet of .xlsx" and carry the detail in `cause`.
TEST(ImportXlsx, Failures) {
  std::string cause;
  struct Case {
    const char* what;
    std::string bytes;
    std::string text, cause;
  };
  Parts no_sheets = one_sheet("");
  no_sheets["xl/workbook.xml"] = fmt::format("<workbook {}><sheets/></workbook>", kMain);
  Parts doctype = one_sheet("");
  // The workbook declares an external entity and uses it in a sheet name. The whole workbook part
  // is refused for having a document type declaration.
  doctype["xl/workbook.xml"] = R"(<?xml version="1.0"?><!DOCTYPE workbook [<!ENTITY x SYSTEM "file:///etc/hostname">]>)"
                               R"(<workbook><sheets><sheet name="&x;" r:id="rId1"/></sheets></workbook>)";
  Parts entity_in_sheet = one_sheet("");
  // Even an internal entity is refused, here in the sheet part, so the error becomes a sheet
  // cause.
  entity_in_sheet["xl/worksheets/sheet1.xml"] =
      R"(<!DOCTYPE w [<!ENTITY e "boom">]><worksheet><sheetData><row><c t="inlineStr"><is><t>&e;</t></is></c></row></sheetData></worksheet>)";
  const std::vector<Case> cases = {
      {"not a zip", "plain text, no package", "Could not read Excel (.xlsx) file: Not a zip archive", ""},
      {"encrypted", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'),
       "Could not read Excel (.xlsx) file: the file is encrypted or is not an .xlsx workbook", ""},
      {"no workbook part", package({{"a.txt", "x"}}), "Could not read Excel (.xlsx) file: missing part 'xl/workbook.xml'", ""},
      {"no sheets", package(no_sheets), "reading first sheet of .xlsx", "Workbook has no sheets."},
      {"document type in the workbook", package(doctype),
       "Could not read Excel (.xlsx) file: XML error in 'xl/workbook.xml': document type declarations are not allowed", ""},
      {"document type in the sheet", package(entity_in_sheet), "reading first sheet of .xlsx",
       "Failed to read sheet 'S': XML error in 'xl/worksheets/sheet1.xml': document type declarations are not allowed"},
      {"missing shared string", package(one_sheet(R"(<row><c r="B2" t="s"><v>3</v></c></row>)")),
       "reading first sheet of .xlsx", "Failed to read sheet 'S': cell B2 names shared string '3', which does not exist"},
      {"bad cell reference", package(one_sheet(R"(<row><c r="2B"><v>1</v></c></row>)")), "reading first sheet of .xlsx",
       "Failed to read sheet 'S': invalid cell reference '2B'"},
      {"broken XML", package(one_sheet("<row><c>")), "reading first sheet of .xlsx",
       "Failed to read sheet 'S': XML error in 'xl/worksheets/sheet1.xml' at line 1: mismatched tag"},
      {"hexadecimal number", package(one_sheet(R"(<row><c r="A1" s="1"><v>0x10</v></c></row>)")),
       "reading first sheet of .xlsx", "Failed to read sheet 'S': cell A1 holds '0x10', which is not a number"},
      {"not a number", package(one_sheet(R"(<row><c r="B1"><v>nan</v></c></row>)")), "reading first sheet of .xlsx",
       "Failed to read sheet 'S': cell B1 holds 'nan', which is not a number"},
      {"infinity", package(one_sheet(R"(<row><c r="C1"><v>-inf</v></c></row>)")), "reading first sheet of .xlsx",
       "Failed to read sheet 'S': cell C1 holds '-inf', which is not a number"},
      {"past the range of a double", package(one_sheet(R"(<row><c r="D1"><v>1e999</v></c></row>)")),
       "reading first sheet of .xlsx", "Failed to read sheet 'S': cell D1 holds '1e999', which is not a number"},
  };
  for (const auto& c : cases) {
    // `failure` writes `cause` only when it catches, so clearing it stops one case's cause leaking
    // into the next.
    cause.clear();
    EXPECT_EQ(failure("xlsx", c.bytes, &cause), c.text) << c.what;
    EXPECT_EQ(cause, c.cause) << c.what;
  }
}

// Underflow gives 0, while overflow such as "1e999" is an error (see Failures). Surrounding
// whitespace is ignored, and the text is rewritten in a plain form, for example "+2" to "2" and
// "5." to "5".
TEST(ImportXlsx, DecimalNumbers) {
  // Every form a decimal number takes; one too small for a double is 0.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"12", "12"}, {"-3", "-3"}, {"+2", "2"}, {"0.5", "0.5"}, {"-.5", "-0.5"}, {"5.", "5"},
      {"1E3", "1000"}, {"2.5e-1", "0.25"}, {"1e+2", "100"}, {"1e-400", "0"}, {"0.00000000001e-400", "0"},
      {" 7\n", "7"},
  };
  for (const auto& [v, text] : cases) {
    // A1 names the column "N", so the number in A2 lands in slot 0.
    std::string data =
        fmt::format(R"(<row><c r="A1" t="inlineStr"><is><t>N</t></is></c></row><row><c r="A2"><v>{}</v></c></row>)", v);
    auto p = parse_import_bytes("xlsx", package(one_sheet(data)));
    ASSERT_EQ(p.columns.size(), 1u) << v;
    EXPECT_EQ(p.columns[0].tracks[0], text) << v;
  }
}

TEST(ImportXlsx, InflationIsCapped) {
  // A sheet part that inflates past the per-part cap from a small package.
  std::string huge = fmt::format("<worksheet {}><sheetData>", kMain) + std::string((64u << 20) + 16, ' ') +
                     "</sheetData></worksheet>";
  std::string bomb = package(one_sheet("", {{"xl/worksheets/sheet1.xml", huge}}));
  EXPECT_LT(bomb.size(), 1u << 20);
  EXPECT_EQ(failure("xlsx", bomb),
            "Could not read Excel (.xlsx) file: part 'xl/worksheets/sheet1.xml' inflates to more than 67108864 bytes");
  // The whole package's cap counts every part.
  std::string padded = package(one_sheet(R"(<row><c r="A1"><v>1</v></c></row>)", {{"xl/media/a.bin", std::string(3000, 'a')},
                                                                                 {"xl/media/b.bin", std::string(3000, 'b')}}));
  // Each media part is 3000 bytes, under the first limit of 4000. Together with the XML parts they
  // fit a 1 MiB package total.
  EXPECT_NO_THROW(open_xlsx(padded, XlsxLimits{4000, 1u << 20}));
  // A part read whole is held to a smaller cap as it inflates, so that no file costs much
  // parsing: 17 MiB of sheet is declared within the package's caps and still refused.
  std::string big = fmt::format("<worksheet {}><sheetData>", kMain) + std::string(17u << 20, ' ') +
                    "</sheetData></worksheet>";
  std::string cause;
  EXPECT_EQ(failure("xlsx", package(one_sheet("", {{"xl/worksheets/sheet1.xml", big}})), &cause),
            "reading first sheet of .xlsx");
  EXPECT_EQ(cause, "Failed to read sheet 'S': part 'xl/worksheets/sheet1.xml' inflates to more than 16777216 bytes");
  try {
    // Same package with a 5000-byte total: the two media parts alone inflate to 6000 bytes, so the
    // whole-package cap trips with a SheetError.
    open_xlsx(padded, XlsxLimits{4000, 5000});
    ADD_FAILURE() << "no failure";
  } catch (const SheetError& e) {
    EXPECT_STREQ(e.what(), "package inflates to more than 5000 bytes");
  }
}

TEST(ImportCost, FollowsContentNotClaimedCoordinates) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer this test is skipped entirely.
  GTEST_SKIP() << "an address-space limit does not fit the sanitizer's shadow memory";
#endif
  // Every xlsx case but the cut relationship name keeps this header in A1. That is why most
  // expected answers report one column.
  const std::string name = R"(<c r="A1" t="inlineStr"><is><t>Name</t></is></c>)";
  // Millions of empty shared strings, only ever named by cells that hold nothing: 3 million
  // are read (15 MB of XML), 12 million (60 MB) are more XML than is ever parsed.
  auto empty_shared_strings = [&](int count) {
    // Each "<si/>" is 5 bytes, so 3 million make 15 MB and 12 million make 60 MB against the 16
    // MiB cap.
    std::string xml = fmt::format("<sst {}>", kMain);
    for (int i = 0; i < count; ++i) xml += "<si/>";
    xml += "</sst>";
    // ZZ1 names the last shared string, which is empty, so it adds no column.
    return package(one_sheet(fmt::format(R"(<row r="1">{}<c r="ZZ1" t="s"><v>{}</v></c></row>)", name, count - 1),
                             {{"xl/sharedStrings.xml", xml}}));
  };
  // A workbook listing millions of sheets.
  std::string sheets = fmt::format(R"(<workbook {}><sheets><sheet name="S" sheetId="1" r:id="rId1"/>)", kMain);
  // Each "<sheet/>" is 8 bytes, so the workbook part grows to about 56 MB. Only the first listed
  // sheet is imported.
  for (int i = 0; i < 7'000'000; ++i) sheets += "<sheet/>";
  sheets += "</sheets></workbook>";
  Parts many_sheets = one_sheet(R"(<row r="1">)" + name + "</row>", {{"xl/workbook.xml", sheets}});
  // Frees the builder string now that `many_sheets` holds its own copy, keeping memory low for the
  // cases that follow.
  sheets = {};
  // 1 MiB of commas is 1048576 separators, so one line of 1048577 empty fields. 524288 "a," plus a
  // last "a" gives 524289 fields.
  std::string commas(1u << 20, ',');
  std::string named;
  for (int i = 0; i < 524'288; ++i) named += "a,";
  named += "a";
  // One shared string of 15 MiB, named by every kept cell or by one cell again and again.
  auto long_shared = [&](const std::string& cells) {
    return package(one_sheet(cells, {{"xl/sharedStrings.xml", fmt::format("<sst {}><si><t>{}</t></si></sst>", kMain,
                                                                          std::string(15u << 20, 'x'))}}));
  };
  std::string every_cell, one_cell = R"(<row r="1">)", numbers;
  // 33 rows × 100 columns, every cell naming shared string 0 of 15 MiB. column_letters is 0-based,
  // so c = 0 gives "A".
  for (int r = 1; r <= 33; ++r) {
    every_cell += fmt::format(R"(<row r="{}">)", r);
    for (int c = 0; c < 100; ++c) every_cell += fmt::format(R"(<c r="{}{}" t="s"><v>0</v></c>)", column_letters(c), r);
    every_cell += "</row>";
  }
  // 150,000 cells all at A1 on one row, each naming the same long string.
  for (int i = 0; i < 150'000; ++i) one_cell += R"(<c r="A1" t="s"><v>0</v></c>)";
  one_cell += "</row>";
  // One number format of a million characters shown by 10,000 cells.
  std::string number_row = "<row>";
  // 100 rows of 100 cells give 10,000 cells on style 1, the million-character format 164. Only 33
  // rows are kept, hence the rows warning.
  for (int c = 0; c < 100; ++c) number_row += R"(<c s="1"><v>1</v></c>)";
  number_row += "</row>";
  for (int r = 0; r < 100; ++r) numbers += number_row;
  std::string long_format = fmt::format(
      R"(<styleSheet {}><numFmts><numFmt numFmtId="164" formatCode="{}"/></numFmts><cellXfs><xf numFmtId="0"/>)"
      R"(<xf numFmtId="164"/></cellXfs></styleSheet>)",
      kMain, std::string(1'000'000, '0'));
  std::string deep;
  // Five million unclosed `<a>` elements inside sheetData. Reading stops at a nesting depth of
  // 256.
  for (int i = 0; i < 5'000'000; ++i) deep += "<a>";
  // Names that no check accepts are shown cut; a long name differs from another by its
  // whole text, in any letter case.
  const std::string long_name(2u << 20, 'x'), cut_name = std::string(100, 'x') + "\u2026",
                    cut_upper = std::string(100, 'X') + "\u2026";
  // The CSV header has four fields: 2 MiB of 'x', 2 MiB of 'X', 'x'×2 MiB + "y", and 2 MiB of
  // spaces followed by "Short" with no comma between them. The first and third are too long. The
  // second duplicates the first ignoring case. The third matches the first's 100-character cut but
  // is compared by its whole text, so it is no duplicate. The fourth trims to "Short".
  const std::string long_names = long_name + "," + std::string(2u << 20, 'X') + "," + long_name + "y," +
                                 std::string(2u << 20, ' ') + "Short\na,b,c,d\n";
  const std::string too_long = "Mapping name must be 100 characters or less.";

  struct Case {
    const char* what;
    const char* ext;
    std::string bytes, answer;
    bool rows = false;
  };
  // A runtime format string, so each case fills it through fmt::runtime.
  const std::string outside = "reading first sheet of .xlsx / Failed to read sheet 'S': cell reference '{}' is outside "
                              "the sheet (columns A to XFD, rows 1 to 1048576)";
  // Answers join a result or an error with its cause using " / ". A success lists its column
  // count, then each warning or per-column result after " | ".
  const std::vector<Case> cases = {
      {"a cell far past the last column", "xlsx",
       package(one_sheet(R"(<row r="1">)" + name + R"(</row><row r="33"><c r="ZZZZ33"><v>1</v></c></row>)")),
       fmt::format(fmt::runtime(outside), "ZZZZ33")},
      {"a cell past the last row", "xlsx",
       package(one_sheet(R"(<row r="1">)" + name + R"(</row><row><c r="A1048577"><v>1</v></c></row>)")),
       fmt::format(fmt::runtime(outside), "A1048577")},
      {"cells in the first and the last column", "xlsx",
       package(one_sheet(R"(<row r="1">)" + name + R"(<c r="XFD1"><v>1</v></c></row>)")),
       "File contains 16384 mappings; the maximum is 100."},
      {"millions of empty shared strings", "xlsx", empty_shared_strings(3'000'000), "ok: 1 columns"},
      {"more empty shared strings than are parsed", "xlsx", empty_shared_strings(12'000'000),
       "reading first sheet of .xlsx / Failed to read sheet 'S': part 'xl/sharedStrings.xml' inflates to more than "
       "16777216 bytes"},
      {"millions of sheets", "xlsx", package(many_sheets),
       "ok: 1 columns | Only the first sheet was imported. Other sheets were ignored."},
      {"a line of commas", "csv", commas, "File contains 1048577 mappings; the maximum is 100."},
      {"a line of named fields", "csv", named, "File contains 524289 mappings; the maximum is 100."},
      {"a long shared string in every kept cell", "xlsx", long_shared(every_cell), "ok: 100 columns"},
      {"one cell written again and again with a long shared string", "xlsx", long_shared(one_cell), "ok: 1 columns"},
      {"a long number format shown by many cells", "xlsx",
       package(one_sheet(numbers, {{"xl/styles.xml", long_format}})),
       "ok: 100 columns | Rows beyond row 33 were ignored."},
      {"elements nested millions deep", "xlsx", package(one_sheet(deep)),
       "reading first sheet of .xlsx / Failed to read sheet 'S': XML error in 'xl/worksheets/sheet1.xml' at line 1: "
       "elements nested more than 256 deep"},
      {"a relationship to a part of a long name", "xlsx",
       package(one_sheet("", {{"_rels/.rels", rels(rel("rId1", "officeDocument", std::string(15u << 20, 'x')))}})),
       "Could not read Excel (.xlsx) file: missing part '" + cut_name + "'"},
      {"long names", "csv", long_names,
       fmt::format("ok: 4 columns | {0}: {2} | {1}: Duplicate of mapping '{1}' earlier in this file | {0}: {2} | "
                   "Short: ok",
                   cut_name, cut_upper, too_long),
       true},
  };
  for (const auto& c : cases) {
    // Every input is under the import size limit, so any cost comes from what the content claims,
    // not from its length.
    EXPECT_LT(c.bytes.size(), kMaxImportBytes) << c.what;
    // Each case must answer within 100 MiB of address space and 10 seconds. `rows` asks for
    // per-column results, as in the CSV "long names" case.
    EXPECT_EQ(import_test::answer_within(c.ext, c.bytes, 100u << 20, std::chrono::seconds(10), c.rows), c.answer)
        << c.what;
  }
}
