#pragma once
// `reverse_conversion_event` payloads and their delivery.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "conversion/events.h"
#include "util/json.h"

namespace stemcard {
class ShellApi;
}

namespace stemcard::sd_session {

inline constexpr const char* kReverseEventName = "reverse_conversion_event";

// The reverse job's time left is counted in whole seconds.
using ProgressUpdate = JobProgress<std::uint64_t>;

struct ReverseStats {
  std::uint64_t channels_written = 0;
  std::uint64_t matched_channels = 0;
  std::uint64_t silent_channels = 0;
  std::uint64_t takes_created = 0;
  std::uint64_t total_output_bytes = 0;
  double audio_length_secs = 0.0;
  std::uint64_t sample_rate = 0;
  std::string session_dir;
  std::uint16_t session_channels = 0;
  double elapsed_seconds = 0.0;
};

Json started_event(std::uint64_t matched, std::uint64_t silent, std::uint64_t source_files,
                   std::uint16_t session_channels);
Json complete_event(const ReverseStats& s);
// These payloads have the forward job's shape.
inline Json log_event(std::string_view message) { return conversion_event::log(message); }
inline Json progress_event(const ProgressUpdate& p) { return conversion_event::progress(p); }
inline Json error_event(std::string_view message) { return conversion_event::error(message); }
inline Json stopped_event() { return conversion_event::stopped(); }

// Delivers events of one job; a delivery failure is dropped (the job goes on).
class ReverseEmitter {
 public:
  explicit ReverseEmitter(ShellApi* app) : app_(app) {}
  void send(const Json& event) const;
  void log(std::string_view line) const { send(log_event(line)); }
  void progress(const ProgressUpdate& p) const { send(progress_event(p)); }
  // Progress with only a percent and a step.
  void progress(float percent, std::string step) const;

 private:
  ShellApi* app_;
};

}  // namespace stemcard::sd_session
