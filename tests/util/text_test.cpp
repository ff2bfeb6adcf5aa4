// Trimming, lower-casing and cutting text.
#include <gtest/gtest.h>

#include <tuple>

#include "util/text.h"

using namespace stemcard;

TEST(Text, CutKeepsWholeCharacters) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\u2026"},
      {"", 0, ""},
      {"a", 0, "\u2026"},
      {"\u00e4\u00f6\u00fc", 2, "\u00e4\u00f6\u2026"},
      {"\U0001F3B8x", 1, "\U0001F3B8\u2026"},
      // An invalid byte counts as one code point, as char_count counts it.
      {"\xFF\xFE" "z", 2, "\xFF\xFE\u2026"},
      // A sequence cut short by the end of the text is invalid bytes, each counted.
      {"a\xE2\x80", 2, "a\xE2\u2026"},
  };
  for (const auto& [in, max, out] : cases) EXPECT_EQ(text::cut(in, max), out) << in << " " << max;
  EXPECT_EQ(text::cut(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(text::cut(std::string(101, 'a')), std::string(100, 'a') + "\u2026");
}

TEST(Text, TrimAndLowerKeepInvalidBytes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // in, trimmed, lower-cased
      {"  Vox\t", "Vox", "  vox\t"},
      {"\u3000\u00c4 \u2003", "\u00c4", "\u3000\u00e4 \u2003"},
      {"\u2003", "", "\u2003"},
      // Bytes that make no character are kept, and are not white space, even when they
      // look like the end of one.
      {"A\xE3 ", "A\xE3", "a\xE3 "},
      {"A \x80\x80", "A \x80\x80", "a \x80\x80"},
      {"A\x80\x80\x80\x80\xE3\x80\x80", "A\x80\x80\x80\x80", "a\x80\x80\x80\x80\xE3\x80\x80"},
      {"\xF0\xE3\x80\x80", "\xF0", "\xF0\xE3\x80\x80"},
  };
  for (const auto& [in, trimmed, lower] : cases) {
    EXPECT_EQ(text::trim(in), trimmed) << in;
    EXPECT_EQ(text::to_lower(in), lower) << in;
  }
}
