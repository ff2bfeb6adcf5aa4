// The import reader on CSV files, the placeholder rule, column letters and number texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "track_mappings/import/parse.h"

using namespace stemcard;
using namespace stemcard::import;
using stemcard::testing::TempDir;
using stemcard::testing::write_file;

namespace {

// Runs the shared byte parser with the "csv" kind, so each case here takes the same path as a CSV
// import without touching the file system.
ParsedImport csv(std::string_view data) { return parse_import_bytes("csv", data); }

// Turns a parse into its error message so a failure case compares as one string; a parse that
// succeeds yields "(no failure)", which no expected message equals, so the case still fails
// visibly.
std::string csv_failure(std::string_view data) {
  try {
    csv(data);
  } catch (const ImportError& e) {
    return e.what();
  }
  return "(no failure)";
}

// `n` records of two fields each.
std::string rows(std::size_t n) {
  std::string s;
  // Numbering starts at 1, so rows(2) is "a1,b1\na2,b2\n"; the first record serves as the header,
  // leaving n - 1 track rows.
  for (std::size_t i = 1; i <= n; ++i) s += fmt::format("a{},b{}\n", i, i);
  return s;
}

// The "{}" takes the 1-based line number; fmt::runtime is needed because the text is not a
// compile-time format string.
const std::string kUtf8Text = "File is not valid UTF-8 at line {}. In Excel, save as 'CSV UTF-8' from File \u2192 Save As.";

}  // namespace

TEST(ImportCsv, Failures) {
  struct Case {
    const char* what;
    std::string data;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad UTF-8 in line 5", "A,B\nx,y\nx,y\nx,y\nx,\xff\n", fmt::format(fmt::runtime(kUtf8Text), 5)},
      {"field count", "A,B,C\nx,y,z\nx,y\n", "Malformed CSV at line 3: expected 3 columns, found 2."},
      {"more fields than the header", "A\nx,y\n", "Malformed CSV at line 2: expected 1 columns, found 2."},
      // The failing record begins right after the previous one ends: blank lines count.
      {"after blank lines", "A,B\n\n\nx\n", "Malformed CSV at line 2: expected 2 columns, found 1."},
      // A quoted field spanning lines moves the next record's first line on.
      {"after a quoted line break", "A,B\r\n\"x\r\ny\",z\r\nq\r\n", "Malformed CSV at line 4: expected 2 columns, found 1."},
      {"CR line ends", "A,B\rx,y\rq\r", "Malformed CSV at line 3: expected 2 columns, found 1."},
      {"bad UTF-8 in the header", "\xc3(,B\n", fmt::format(fmt::runtime(kUtf8Text), 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_failure(c.data), c.text) << c.what;
}

TEST(ImportCsv, RowsBeyondThirtyThree) {
  struct Case {
    const char* what;
    std::string data;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"33 records", rows(33), false},
      {"33 records and trailing blank lines", rows(33) + "\n\r\n", false},
      {"34 records", rows(34), true},
      {"34th record not UTF-8", rows(33) + "\xff,x\n", true},
      {"34th record with another field count", rows(33) + "x\n", true},
  };
  for (const auto& c : cases) {
    ParsedImport p = csv(c.data);
    // 33 records are the header plus 32 track rows, all kept; a 34th record is not checked, so
    // invalid UTF-8 or a wrong field count there still gives only the ignored-rows warning, while
    // trailing blank lines give nothing.
    EXPECT_EQ(p.warnings, c.warns ? std::vector<std::string>{kRowsIgnoredWarning} : std::vector<std::string>{})
        << c.what;
    ASSERT_EQ(p.columns.size(), 2u) << c.what;
    // tracks[31] is the 32nd track row, record "a33,b33", so it is filled in every case.
    EXPECT_EQ(p.columns[1].tracks[31], "b33") << c.what;
  }
}

TEST(ImportCsv, ColumnsNamesAndSlots) {
  // BOM, quoting, a blank line before the first track row, placeholders, an unnamed column.
  std::string data =
      "\xEF\xBB\xBF Set A ,,\"Q, \"\"x\"\"\"\r\n"
      "\r\n"
      "Vox 1 ,N/A,\"multi\nline\"\n"
      " none ,?,\xE2\x80\x93\n"
      ",\xE2\x80\x94,-\n"
      "n/a mic,--,NULL\n";
  // The BOM and the padding of " Set A " go from the header, the blank CRLF line is skipped so
  // "Vox 1" lands in slot 0, and each cell passes the placeholder rule: " none ", "?", both
  // dashes, "-" and "NULL" become empty slots while "--" and "n/a mic" stay.
  ParsedImport p = csv(data);
  EXPECT_TRUE(p.warnings.empty());
  ASSERT_EQ(p.columns.size(), 3u);
  EXPECT_EQ(p.columns[0].name, "Set A");
  EXPECT_EQ(p.columns[1].name, "");
  EXPECT_EQ(p.columns[2].name, "Q, \"x\"");
  // source_column_index keeps each column's position in the file, 0 to 2 here, the unnamed column
  // included.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.columns[i].source_column_index, i);
  using Slots = std::vector<std::optional<std::string>>;
  auto first4 = [](const ParsedColumn& c) { return Slots(c.tracks.begin(), c.tracks.begin() + 4); };
  EXPECT_EQ(first4(p.columns[0]), (Slots{"Vox 1", std::nullopt, std::nullopt, "n/a mic"}));
  EXPECT_EQ(first4(p.columns[1]), (Slots{std::nullopt, std::nullopt, std::nullopt, "--"}));
  EXPECT_EQ(first4(p.columns[2]), (Slots{"multi\nline", std::nullopt, std::nullopt, std::nullopt}));
  // Slot 4 stays empty because only four track rows follow the header.
  EXPECT_FALSE(p.columns[0].tracks[4].has_value());
}

TEST(ImportCsv, EmptyFileAndHeaderOnly) {
  // A file with nothing, or only a BOM and blank lines, has no header record and yields no columns
  // rather than an error.
  EXPECT_TRUE(csv("").columns.empty());
  EXPECT_TRUE(csv("\xEF\xBB\xBF\n\n").columns.empty());
  // A header with no line end and no track rows still makes two columns whose slots are all empty.
  ParsedImport p = csv("-,B");
  ASSERT_EQ(p.columns.size(), 2u);
  EXPECT_EQ(p.columns[0].name, "-");  // headers are only trimmed
  for (const auto& t : p.columns[0].tracks) EXPECT_FALSE(t.has_value());
}

TEST(ImportCsv, PlaceholderRule) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},       {" \t\u00a0", std::nullopt}, {"-", std::nullopt},     {"?", std::nullopt},
      {"NA", std::nullopt},     {" N/A ", std::nullopt},     {"\u2013", std::nullopt}, {"\u2014", std::nullopt},
      {"Null", std::nullopt},   {" None ", std::nullopt},    {"--", "--"},            {"n/a mic", "n/a mic"},
      {" Vox 1 ", "Vox 1"},     {"NONE!", "NONE!"},
  };
  // Cells are trimmed of spaces, tabs and no-break spaces, then whole-cell placeholders match in
  // any letter case ("Null", " None ", " N/A "); a placeholder with more text around it ("n/a
  // mic", "NONE!") or a double dash stays as text.
  for (const auto& c : cases) EXPECT_EQ(normalize_track_cell(c.in), c.out) << c.in;
}

TEST(ImportText, ColumnLetters) {
  const std::vector<std::pair<std::size_t, const char*>> cases = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {701, "ZZ"}, {702, "AAA"}};
  // Letters count in bijective base 26: 26 is AA, and 701 = 26 × 26 + 26 − 1 is ZZ, the last
  // two-letter name, so 702 moves on to AAA.
  for (const auto& [i, s] : cases) EXPECT_EQ(column_letters(i), s) << i;
}

TEST(ImportText, StringTableKeepsEveryString) {
  // Empty and non-empty strings across several 64-string words.
  StringTable table;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    // Every third string is empty and so are all of 64 to 127, so of the four 64-string words
    // (0–63, 64–127, 128–191, 192–199) one holds only empty strings and the last is partly filled.
    want.push_back(i % 3 == 0 || (i >= 64 && i < 128) ? "" : std::to_string(i));
    table.push_back(want.back());
  }
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(table[i], want[i]) << i;
}

TEST(ImportText, TextCellsKeepWhatTheChecksUse) {
  using K = Cell::Kind;
  const std::string spaces(200, ' '), hundred(100, 'a');
  struct Case {
    std::string in;
    K kind;
    std::string text;
    bool cut;
  };
  // Texts are trimmed before they are cut at 100 characters: 200 spaces either side of 100 letters
  // leave those letters whole, while 101 letters keep the first 100 plus an ellipsis and set
  // long_digest.
  const std::vector<Case> cases = {
      {"", K::Empty, "", false},
      {"\t \u3000", K::Text, " ", false},  // blank, yet a value
      {" Vox ", K::Text, "Vox", false},
      {spaces + "Vox" + spaces, K::Text, "Vox", false},
      {spaces + hundred + spaces, K::Text, hundred, false},
      {hundred + "b", K::Text, hundred + "\u2026", true},
      {hundred + "\u2026", K::Text, hundred + "\u2026", false},  // cut as it stands: nothing lost
  };
  SharedStrings shared;
  for (const auto& c : cases) shared.push_back(c.in);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The direct constructor and the shared-string table must agree on kind, text and digest for
    // every input.
    for (const Cell& cell : {Cell::of_text(c.in), shared.cell(i)}) {
      EXPECT_EQ(cell.kind, c.kind) << c.in;
      EXPECT_EQ(cell.text, c.text) << c.in;
      EXPECT_EQ(!cell.long_digest.empty(), c.cut) << c.in;
    }
  }
  // A cut text is the same as another only when the whole texts are, in any letter case.
  auto digest = [](const std::string& s) { return Cell::of_text(s).long_digest; };
  // Trimming changes nothing either: a leading space and upper-case letters digest the same as
  // hundred + "b".
  EXPECT_EQ(digest(hundred + "b"), digest(" " + std::string(100, 'A') + "B"));
  EXPECT_NE(digest(hundred + "b"), digest(hundred + "c"));
  EXPECT_NE(digest(hundred + "b"), digest(hundred + "bb"));
  // Lowered a piece at a time, a long text of many-byte characters digests as a whole.
  std::string wide;
  // Each pair is a two-byte and a four-byte UTF-8 character, 600,000 bytes in all, so lowering in
  // pieces must never split a character at a piece boundary.
  for (int i = 0; i < 100'000; ++i) wide += "\u00c4\U0001F3B8";
  std::string lower;
  for (int i = 0; i < 100'000; ++i) lower += "\u00e4\U0001F3B8";
  EXPECT_EQ(digest(wide), digest(lower));
}

TEST(ImportText, NumberText) {
  const std::vector<std::pair<double, const char*>> cases = {
      {12.0, "12"},
      {-3.0, "-3"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1.25, "-1.25"},
      {9223372036854775808.0, "9223372036854775807"},  // 2^63 saturates
      {-9223372036854775808.0, "-9223372036854775808"},
      {1e20, "100000000000000000000"},  // past 2^63: plain digits, no exponent
      {123456.789, "123456.789"},
  };
  // Texts are plain decimals with no exponent, negative zero prints as "0", and a fraction prints
  // as its shortest round-tripping digits, as 0.1 + 0.2 shows.
  for (const auto& [v, s] : cases) EXPECT_EQ(number_text(v), s) << v;
}

TEST(ImportFile, ExtensionsAndReadFailures) {
  TempDir dir;
  // The upper-case ".CSV" still reads as CSV, so the extension check ignores letter case.
  write_file(dir / "Mappings.CSV", "A\nKick\n");
  write_file(dir / "list.txt", "A\n");
  // A name that is only ".csv" has no extension as std::filesystem sees it, and the message then
  // shows '.' as for a name with no dot at all.
  write_file(dir / ".csv", "A\n");
  write_file(dir / "noext", "A\n");
  EXPECT_EQ(read_import_file(dir / "Mappings.CSV").columns.at(0).tracks[0], "Kick");

  auto failure = [](const std::filesystem::path& p) -> std::string {
    try {
      read_import_file(p);
    } catch (const ImportError& e) {
      return e.what();
    }
    return "(no failure)";
  };
  EXPECT_EQ(failure(dir / "list.txt"), "Unsupported file type '.txt'. Choose a .csv, .xls, or .xlsx file.");
  EXPECT_EQ(failure(dir / ".csv"), "Unsupported file type '.'. Choose a .csv, .xls, or .xlsx file.");
  EXPECT_EQ(failure(dir / "noext"), "Unsupported file type '.'. Choose a .csv, .xls, or .xlsx file.");
  // The file is read before its extension is judged.
  auto missing = dir / "missing.txt";
  // A missing file fails at reading with the system's error text and code, not with the
  // unsupported-type message that ".txt" would get.
  EXPECT_EQ(failure(missing), fmt::format("Failed to read file '{}': No such file or directory (os error 2)", missing.string()));
  // A FIFO neither blocks the reader nor is read.
  auto fifo = dir / "pipe.csv";
  // Opening a FIFO for reading waits for a writer, so this case would hang unless the file type is
  // checked before the file is opened.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(failure(fifo), fmt::format("Failed to read file '{}': not a regular file", fifo.string()));
  // A directory is refused with the same not-a-regular-file message.
  EXPECT_EQ(failure(dir.path()), fmt::format("Failed to read file '{}': not a regular file", dir.path().string()));
}

TEST(ImportText, DateSerials) {
  struct Case {
    double serial;
    bool date1904;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {1, false, "1900-01-01T00:00:00"},
      {59, false, "1900-02-28T00:00:00"},
      {60, false, std::nullopt},  // 29 February 1900 never was
      {60.5, false, std::nullopt},
      {61, false, "1900-03-01T00:00:00"},
      {45366.4375, false, "2024-03-15T10:30:00"},
      {45366.999999999, false, "2024-03-16T00:00:00"},  // rounded to the second
      {1.0 / 3, false, "1899-12-31T08:00:00"},
      {2958465.5, false, "9999-12-31T12:00:00"},
      {2958466, false, std::nullopt},
      {-1, false, std::nullopt},
      {0, true, "1904-01-01T00:00:00"},
      {60, true, "1904-03-01T00:00:00"},
  };
  // In the 1900 system serial 0 is 1899-12-31, so 1/3 is eight hours into that day; serials from
  // 60 up to 61 name the nonexistent 29 February and give no text, and 2958465.5 is the last day
  // kept. In the 1904 system 0 is 1904-01-01 and 60 is 1 March, since January and leap February
  // make 31 + 29 days.
  for (const auto& c : cases) EXPECT_EQ(serial_to_iso(c.serial, c.date1904), c.text) << c.serial << " " << c.date1904;
}

TEST(ImportText, NumberFormatKinds) {
  using K = NumberFormatKind;
  const std::vector<std::pair<const char*, K>> cases = {
      {"General", K::Number},       {"0.00", K::Number},           {"#,##0;[Red]-#,##0", K::Number},
      {"0.0E+00", K::Number},       {"0\" days\"", K::Number},     {"0\\d", K::Number},
      {"[Red]0.00", K::Number},     {"0.00;dd", K::Number},        {"yyyy-mm-dd", K::DateTime},
      {"[$-409]mmm d", K::DateTime}, {"h:mm AM/PM", K::DateTime},   {"mm:ss", K::DateTime},
      {"[h]:mm:ss", K::Duration},   {"[mm]:ss", K::Duration},
  };
  // Only the first section decides ("0.00;dd" is a number); quoted text, backslash escapes, colour
  // and locale brackets are passed over, and an elapsed-time bracket such as [h] or [mm] marks a
  // duration.
  for (const auto& [code, kind] : cases) EXPECT_EQ(format_code_kind(code), kind) << code;
  // Built-in format ids are judged by a table: 14 and 22 are dates, 46 a duration, 2 and 49
  // numbers.
  EXPECT_EQ(builtin_format_kind(14), K::DateTime);
  EXPECT_EQ(builtin_format_kind(22), K::DateTime);
  EXPECT_EQ(builtin_format_kind(46), K::Duration);
  EXPECT_EQ(builtin_format_kind(2), K::Number);
  EXPECT_EQ(builtin_format_kind(49), K::Number);  // "@", text
}

TEST(ImportText, DateCellsThatNameNoDay) {
  // A date-typed 60 in the 1900 system: the header is left empty, the track keeps the
  // serial's number text and still warns.
  SheetRange range;
  range.width = 1;
  range.height = 2;
  Cell phantom = number_cell(60, NumberFormatKind::DateTime, false);
  range.cells = {phantom, phantom};
  std::vector<std::string> warnings;
  // Both cells are serial 60, which names no day, so the header row gets an empty name and the
  // track keeps the number text; only the track's cell is reported, as row 2.
  auto cols = cell_to_text(range, warnings);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].name, "");
  EXPECT_EQ(cols[0].tracks[0], "60");
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Cell at row 2 column A looked like a date \u2014 imported as text '60'."});
}
