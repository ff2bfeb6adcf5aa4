#pragma once
// UTC time stamps and their one RFC 3339 writer (stored mappings, the timing log).
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>

namespace stemcard {

// UTC instant with nanosecond resolution, whole seconds kept apart so that every year
// the date form allows (0000 to 9999) fits; a 64-bit nanosecond count ends in 2262.
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0 ..< 1,000,000,000

  UtcTime() = default;
  UtcTime(std::chrono::sys_seconds s, std::uint32_t ns = 0) : seconds(s), nanos(ns) {}
  // Any finer clock reading, split into whole seconds and the rest.
  template <class D>
    requires(!std::is_same_v<D, std::chrono::seconds>)
  UtcTime(std::chrono::sys_time<D> t) {
    seconds = std::chrono::floor<std::chrono::seconds>(t);
    nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count());
  }

  auto operator<=>(const UtcTime&) const = default;
};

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
