/*
 * Checks a parsed import against what the sample fixture must yield: four warnings in a fixed
 * order, then three columns with their header names, every track slot and their source positions.
 * Sheet row r maps to slot r − 2 because row 1 is the header; the spreadsheet error in row 6
 * leaves slot 4 of column A empty, and column C's numeric header reads as the text "42".
 */
#pragma once
// What the generated fixtures (fixtures/make_import_fixtures.py) must read as, in both
// spreadsheet formats.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "track_mappings/import/parse.h"

namespace stemcard::import {

inline void check_import_sample(const ParsedImport& p) {
  EXPECT_EQ(p.warnings, (std::vector<std::string>{
                            "Only the first sheet was imported. Other sheets were ignored.",
                            "Rows beyond row 33 were ignored.",
                            "Cell at row 6 column A had a spreadsheet error \u2014 imported as empty.",
                            "Cell at row 4 column B looked like a date \u2014 imported as text '2024-03-15T10:30:00'.",
                        }));
  ASSERT_EQ(p.columns.size(), 3u);
  using Slots = std::array<std::optional<std::string>, kSlots>;
  Slots a{"Kick", "12", "0.5", "TRUE", std::nullopt};
  // Rows 7 to 33 fill slots 5 to 31 with "Ch 7" to "Ch 33"; later rows are dropped, as the second
  // warning says.
  for (std::size_t row = 7; row <= 33; ++row) a[row - 2] = fmt::format("Ch {}", row);
  Slots b{"Vox", std::nullopt, "2024-03-15T10:30:00", "-3", "0.0000001"};
  Slots c{"Bass"};
  EXPECT_EQ(p.columns[0].name, "Stage Left");
  EXPECT_EQ(p.columns[0].tracks, a);
  EXPECT_EQ(p.columns[1].name, "Stage Right");
  EXPECT_EQ(p.columns[1].tracks, b);
  EXPECT_EQ(p.columns[2].name, "42");
  EXPECT_EQ(p.columns[2].tracks, c);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.columns[i].source_column_index, i);
}

}  // namespace stemcard::import
