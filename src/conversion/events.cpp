/*
 * Builds the JSON payloads a conversion job sends to the page and delivers them under the event
 * name "conversion_event". Each builder makes an object whose "type" field names the event, and
 * text goes through lossy_utf8 so the payload is valid UTF-8. Progress is templated on the ETA
 * type, so one builder serves both double and whole-second estimates. Delivery turns a throwing or
 * false emit into a plain false.
 */
#include "conversion/events.h"

#include "shell/api.h"

namespace stemcard::conversion_event {

Json started(std::uint64_t total_wav_files, std::uint64_t named_tracks) {
  Json j = Json::object();
  j["type"] = "started";
  j["total_wav_files"] = total_wav_files;
  j["named_tracks"] = named_tracks;
  return j;
}

namespace {

// A log line or an error: its type, then the text made valid UTF-8.
Json message_event(const char* type, std::string_view message) {
  Json j = Json::object();
  j["type"] = type;
  j["message"] = lossy_utf8(message);
  return j;
}

// Overload chosen by EtaSeconds: fractional seconds go through json_f64, whole seconds are stored
// as they are.
Json eta_value(double seconds) { return json_f64(seconds); }
Json eta_value(std::uint64_t seconds) { return seconds; }

template <class EtaSeconds>
Json progress_payload(const JobProgress<EtaSeconds>& p) {
  Json j = Json::object();
  j["type"] = "progress";
  j["percent"] = json_f32(p.percent);
  j["step"] = lossy_utf8(p.step);
  // Empty optional fields are left out of the object entirely, not sent as null.
  if (p.eta_seconds) j["eta_seconds"] = eta_value(*p.eta_seconds);
  if (p.bytes_done) j["bytes_done"] = *p.bytes_done;
  if (p.bytes_total) j["bytes_total"] = *p.bytes_total;
  if (p.phase) j["phase"] = lossy_utf8(*p.phase);
  return j;
}

}  // namespace

Json log(std::string_view message) { return message_event("log", message); }

Json progress(const JobProgress<double>& p) { return progress_payload(p); }
Json progress(const JobProgress<std::uint64_t>& p) { return progress_payload(p); }

Json complete(const ConversionStats& s) {
  Json stats = Json::object();
  stats["files_processed"] = s.files_processed;
  stats["zero_byte_skipped"] = s.zero_byte_skipped;
  stats["tracks_created"] = s.tracks_created;
  stats["elapsed_seconds"] = json_f64(s.elapsed_seconds);
  stats["converted_size_bytes"] = s.converted_size_bytes;
  // Unlike the progress fields, this key is always present and is null when the length is unknown.
  stats["audio_length_seconds"] = s.audio_length_seconds ? json_f64(*s.audio_length_seconds) : Json(nullptr);
  Json j = Json::object();
  j["type"] = "complete";
  j["stats"] = std::move(stats);
  return j;
}

Json error(std::string_view message) { return message_event("error", message); }

Json stopped() {
  Json j = Json::object();
  j["type"] = "stopped";
  return j;
}

}  // namespace stemcard::conversion_event

namespace stemcard {

bool emit_job_event(ShellApi& sink, const char* event_name, const Json& event) {
  try {
    return sink.emit(event_name, event);
  } catch (...) {
    return false;
  }
}

bool emit_conversion_event(ShellApi& sink, const Json& event) { return emit_job_event(sink, "conversion_event", event); }

}  // namespace stemcard
