#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stemcard::text {

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Appends one code point as UTF-8 (the caller has replaced surrogates).
void append_utf8(std::string& out, char32_t cp);
// Trim leading/trailing White_Space characters (input is UTF-8; invalid bytes are kept).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Number of Unicode code points (invalid bytes count one each).
std::size_t char_count(std::string_view s);
// How much of a text from a file an error or a reason quotes.
inline constexpr std::size_t kQuoteChars = 100;
// The first `max_chars` code points of `s` followed by "…" when it has more; never cuts a
// UTF-8 sequence (an invalid byte counts as one code point). Costs `max_chars`, not the
// length of `s`.
std::string cut(std::string_view s, std::size_t max_chars = kQuoteChars);
// Locale-independent simple lower-casing of every code point.
std::string to_lower(std::string_view s);
// Case-insensitive equality through to_lower.
bool iequals(std::string_view a, std::string_view b);
// A decimal u32: one optional "+", then digits only (leading zeros allowed). None for
// anything else, the empty text included, and for a value past 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace stemcard::text
