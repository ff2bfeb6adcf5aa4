#pragma once
// conversion_event: the forward job's payloads and their delivery.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace stemcard {

class ShellApi;

struct ConversionStats {
  std::uint64_t files_processed = 0;
  std::uint64_t zero_byte_skipped = 0;
  std::uint64_t tracks_created = 0;
  double elapsed_seconds = 0.0;
  std::uint64_t converted_size_bytes = 0;
  std::optional<double> audio_length_seconds;
};

struct ProgressInfo {
  float percent = 0.0f;
  std::string step;
  std::optional<double> eta_seconds;
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> phase;
};

namespace conversion_event {
Json started(std::uint64_t total_wav_files, std::uint64_t named_tracks);
Json log(std::string_view message);
Json progress(const ProgressInfo& p);
Json complete(const ConversionStats& stats);
Json error(std::string_view message);
Json stopped();
}  // namespace conversion_event

// Sends one payload as "conversion_event"; a delivery failure is returned and callers drop it.
bool emit_conversion_event(ShellApi& sink, const Json& event);

}  // namespace stemcard
