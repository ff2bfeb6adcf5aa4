/*
 * Builds the JSON payloads of reverse_conversion_event and sends them through ReverseEmitter.
 * started and complete are reverse-specific shapes with snake_case keys, and complete nests its
 * figures under stats. Every send goes through emit_job_event, whose result is discarded, and an
 * emitter without an app sends nothing.
 */
#include "sd_session/events.h"

#include "shell/api.h"

namespace stemcard::sd_session {

Json started_event(std::uint64_t matched, std::uint64_t silent, std::uint64_t source_files,
                   std::uint16_t session_channels) {
  Json e = Json::object();
  e["type"] = "started";
  e["matched_channels"] = matched;
  e["silent_channels"] = silent;
  e["source_files"] = source_files;
  e["session_channels"] = session_channels;
  return e;
}

Json complete_event(const ReverseStats& s) {
  Json st = Json::object();
  st["channels_written"] = s.channels_written;
  st["matched_channels"] = s.matched_channels;
  st["silent_channels"] = s.silent_channels;
  st["takes_created"] = s.takes_created;
  st["total_output_bytes"] = s.total_output_bytes;
  st["audio_length_secs"] = json_f64(s.audio_length_secs);
  st["sample_rate"] = s.sample_rate;
  st["session_dir"] = s.session_dir;
  st["session_channels"] = s.session_channels;
  st["elapsed_seconds"] = json_f64(s.elapsed_seconds);
  Json e = Json::object();
  e["type"] = "complete";
  e["stats"] = std::move(st);
  return e;
}

void ReverseEmitter::send(const Json& event) const {
  if (app_) (void)emit_job_event(*app_, kReverseEventName, event);
}

// Only percent and step are filled; every other field keeps ProgressUpdate's defaults.
void ReverseEmitter::progress(float percent, std::string step) const {
  ProgressUpdate p;
  p.percent = percent;
  p.step = std::move(step);
  send(progress_event(p));
}

}  // namespace stemcard::sd_session
