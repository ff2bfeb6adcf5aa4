#pragma once
// "conversion_timings.jsonl": one JSON line per measured phase, newest 5000 kept.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/json.h"

namespace stemcard {

inline constexpr const char* kTimingLogFile = "conversion_timings.jsonl";
inline constexpr std::size_t kTimingLogMaxLines = 5000;
// Far more than 5000 records take; a larger file reads as unreadable.
inline constexpr std::size_t kTimingLogMaxBytes = 16u << 20;

struct TimingRecord {
  std::string ts;         // RFC 3339
  std::string run_id;
  std::string direction;  // "reverse", ...
  std::string phase;
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
  double mbps = 0.0;
  std::string os;
  std::uint64_t cpu_count = 0;
  double ram_gb = 0.0;
};

// Keys in the file's order: ts, run_id, direction, phase, bytes, elapsed_ms, mbps, os,
// cpu_count, ram_gb.
Json timing_record_json(const TimingRecord& r);

// Appends one line to config_dir/"conversion_timings.jsonl", keeping the newest 5000
// lines. Never fails: a write failure is logged at WARN, target `estimation`,
// "timings append failed (non-fatal): {}".
void append_timing_record(const std::filesystem::path& config_dir, const TimingRecord& r);

}  // namespace stemcard
