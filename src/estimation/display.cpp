/*
 * Formats byte counts and second counts as short display texts for log lines.
 */
#include "estimation/display.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace stemcard {

std::string format_size(std::uint64_t bytes) {
  constexpr std::uint64_t kGiB = 1073741824ULL;
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

std::string format_duration(double seconds) {
  if (seconds < 60.0) return fmt::format("{:.1f}s", seconds);
  std::uint64_t s;
  if (std::isnan(seconds)) {
    s = 0;
  } else if (seconds >= 18446744073709551616.0) {
    s = std::numeric_limits<std::uint64_t>::max();
  } else {
    s = static_cast<std::uint64_t>(seconds);
  }
  // Example: 3725.9 s truncates to 3725, which prints as 1h 02m 05s.
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m {:02}s", s / 3600, (s / 60) % 60, s % 60);
}

}  // namespace stemcard
