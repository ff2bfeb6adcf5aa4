#pragma once
// conversion_event: the forward job's payloads and their delivery. The log, progress, error and stopped
// payloads are also the reverse job's (`sd_session/events.h`), so both pages read one shape.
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

// A progress payload's fields. The forward job estimates the time left with fractions of a second and
// writes it as a float; the reverse job counts whole seconds and writes an integer.
template <class EtaSeconds>
struct JobProgress {
  float percent = 0.0f;
  std::string step;
  std::optional<EtaSeconds> eta_seconds;
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::string> phase;
};
using ProgressInfo = JobProgress<double>;

namespace conversion_event {
Json started(std::uint64_t total_wav_files, std::uint64_t named_tracks);
Json log(std::string_view message);
Json progress(const JobProgress<double>& p);
Json progress(const JobProgress<std::uint64_t>& p);
Json complete(const ConversionStats& stats);
Json error(std::string_view message);
Json stopped();
}  // namespace conversion_event

// Sends one payload as `event_name`; a delivery failure (false or a throw) is returned as false and
// callers drop it: a page that cannot take an event does not stop a job.
bool emit_job_event(ShellApi& sink, const char* event_name, const Json& event);

// Sends one payload as "conversion_event".
bool emit_conversion_event(ShellApi& sink, const Json& event);

}  // namespace stemcard
