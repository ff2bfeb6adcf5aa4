#pragma once
// Display texts for sizes and durations, shared by every job log line.
#include <cstdint>
#include <string>

namespace stemcard {

// "{:.1f} MB" (bytes / 1,048,576) below 1 GiB, "{:.2f} GB" (bytes / 1,073,741,824) from 1 GiB.
std::string format_size(std::uint64_t bytes);

// "{:.1f}s" below 60 s (negative values included); "{}m {:02}s" below an hour;
// "{}h {:02}m {:02}s" from an hour. Whole seconds are cut, not rounded.
std::string format_duration(double seconds);

}  // namespace stemcard
