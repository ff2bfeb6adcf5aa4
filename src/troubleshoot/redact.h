#pragma once
// Removes personal and secret data from one log line before it leaves memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace stemcard {

inline constexpr std::size_t kRedactMaxLineBytes = 4096;
inline constexpr std::string_view kLineDroppedText = "<line_dropped: too_large_or_non_utf8>";

// Fernet tokens, PEM blocks, quoted name/track_name values, home folders and
// e-mail addresses other than the support address. A line over 4096 bytes, one
// that is not valid UTF-8, or one the engine cannot finish is replaced whole by
// kLineDroppedText. Safe from any thread.
std::string redact_line(std::string_view line);

}  // namespace stemcard
