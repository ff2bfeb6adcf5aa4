/*
 * Checks version parsing and ordering against tables. parse_version accepts two or three
 * dot-separated ASCII decimal parts after an optional run of lowercase v, allowing leading zeros
 * and one plus sign per part, each part fitting in 32 unsigned bits, with a missing third part
 * read as 0. sort_versions puts newest first, keeps tied triples in their given order, and moves
 * unparsable strings to the end in their given order.
 */
#include <gtest/gtest.h>

#include "update_checker/version.h"

using namespace stemcard::update;

TEST(ParseVersion, Table) {
  using T = VersionTriple;
  struct Case {
    const char* text;
    std::optional<T> want;
  } cases[] = {
      {"3.1.0", T{3, 1, 0}},
      {"v3.2", T{3, 2, 0}},
      {"vv10.0", T{10, 0, 0}},
      {"03.010.0007", T{3, 10, 7}},
      {"+3.+2.+1", T{3, 2, 1}},
      {"3.1.4294967295", T{3, 1, 4294967295u}},
      {"0000000000003.1.0", T{3, 1, 0}},
      {"3", std::nullopt},
      {"3.2.", std::nullopt},
      {"3..0", std::nullopt},
      {"3.2.0.1", std::nullopt},
      {"3.2.0-beta", std::nullopt},
      {"V3.2.0", std::nullopt},
      {" 3.2.0", std::nullopt},
      {"3.2.0 ", std::nullopt},
      {"3.-2.0", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"3.+.0", std::nullopt},
      {"3.++2.0", std::nullopt},
      {".1.0", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"3.٣.0", std::nullopt},  // non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(SortVersions, NumericNewestFirstStableUnparsedLast) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"3.2.0", "3.10.0", "3.9.1"}, {"3.10.0", "3.9.1", "3.2.0"}},
      // Equal triples keep the server's order.
      {{"3.2", "3.2.0", "v3.2.0", "3.3"}, {"3.3", "3.2", "3.2.0", "v3.2.0"}},
      {{"v3.2.0", "3.2"}, {"v3.2.0", "3.2"}},
      {{"junk", "3.2.0", "also junk", "4.0"}, {"4.0", "3.2.0", "junk", "also junk"}},
      {{}, {}},
  };
  for (auto& c : cases) {
    auto list = c.in;
    // The second argument maps each element to its version text, here the string itself.
    sort_versions(list, [](const std::string& s) -> std::string_view { return s; });
    EXPECT_EQ(list, c.want);
  }
}
