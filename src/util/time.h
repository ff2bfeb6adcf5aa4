#pragma once
// UTC time stamps and their one RFC 3339 writer (stored mappings, the timing log).
#include <chrono>
#include <string>

namespace stemcard {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

enum class Rfc3339Form {
  // Seconds, then a fraction only when it is not zero, in the fewest of 3, 6 or 9 digits
  // that hold it exactly; then "Z".
  Shortest,
  // Always six fraction digits (cut, not rounded); then "+00:00".
  Micros,
};

// The time in UTC as "YYYY-MM-DDThh:mm:ss", its fraction and offset as `form` says.
std::string format_rfc3339(UtcTime t, Rfc3339Form form = Rfc3339Form::Shortest);

}  // namespace stemcard
