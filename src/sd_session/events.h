#pragma once
// `reverse_conversion_event` payloads and their delivery.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"

namespace stemcard {
class ShellApi;
}

namespace stemcard::sd_session {

inline constexpr const char* kReverseEventName = "reverse_conversion_event";

struct ProgressUpdate {
  float percent = 0.0f;
  std::string step;
  std::optional<std::uint64_t> eta_seconds;
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> phase;
};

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
Json log_event(const std::string& message);
Json progress_event(const ProgressUpdate& p);
Json complete_event(const ReverseStats& s);
Json error_event(const std::string& message);
Json stopped_event();

// Delivers events of one job; a delivery failure is dropped (the job goes on).
class ReverseEmitter {
 public:
  explicit ReverseEmitter(ShellApi* app) : app_(app) {}
  void send(const Json& event) const;
  void log(const std::string& line) const { send(log_event(line)); }
  void progress(const ProgressUpdate& p) const { send(progress_event(p)); }
  // Progress with only a percent and a step.
  void progress(float percent, std::string step) const;

 private:
  ShellApi* app_;
};

}  // namespace stemcard::sd_session
