#pragma once
// The reverse conversion job: named audio files become an X-LIVE card session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sd_session/events.h"
#include "sd_session/matching.h"
#include "sd_session/xlive.h"
#include "util/json.h"

namespace stemcard {
class ShellApi;
class VolumeSource;
}  // namespace stemcard

namespace stemcard::sd_session {

struct ReverseParams {
  std::string source_dir;
  std::string output_dir;
  std::vector<std::string> track_list;
  bool channel_prefix = false;
  std::uint32_t sample_rate = 0;
  ChannelLayout channel_layout = ChannelLayout::Auto;
  std::optional<std::string> session_name;
  std::string ffmpeg_path;
};

// Object (any key order, unknown keys skipped) or array in field order. Throws
// decode::DecodeError ("missing field `x`", ...).
ReverseParams decode_reverse_params(const Json& v);

// What the job takes from its surroundings; tests replace parts of it.
struct ReverseJobEnv {
  VolumeSource* volumes = nullptr;                 // null: the system's
  std::optional<std::filesystem::path> temp_dir;   // none: TMPDIR, else /tmp
  std::function<LocalDateTime()> now;              // null: local_now
  unsigned cpu_count = 0;                          // 0: ask the system
  // Answers none when the page's ffmpeg path may be run, else the failure text.
  // Null: the program's own lookup must find that same program.
  std::function<std::optional<std::string>(const std::string&)> check_ffmpeg;
  std::uint64_t take_data_limit = kTakeDataLimit;
};

struct ReverseJobInputs {
  ReverseParams params;
  std::shared_ptr<std::atomic<bool>> stop;
  std::filesystem::path config_dir;
  ShellApi* app = nullptr;
  ReverseJobEnv env;
};

struct ChannelFile {
  std::filesystem::path path;
  std::uint32_t channel = 0;  // 0-based
};

// The task body: runs the job and sends "error" with the failure text when it fails.
void run_reverse_job(ReverseJobInputs in);

// Success covers completed and stopped runs; a failure throws Failure.
void reverse_job(ReverseJobInputs& in);

// Normalises one source to mono 32-bit PCM at `sample_rate` with ffmpeg under the
// watchdog. Throws Failure with the runner's or the decode failure's text.
ChannelFile normalize_source(const std::string& ffmpeg, const std::filesystem::path& output, const ChannelFile& src,
                             std::uint32_t sample_rate, const std::atomic<bool>& stop);

// The sample data of a normalised WAV file.
struct WavData {
  std::uint64_t offset = 0;
  std::uint64_t samples = 0;  // 32-bit samples
};
// Throws Failure: "not a RIFF/WAVE file: {}" or the system's text; a file too long for its
// header names `source_name`, the user's file it was made from.
WavData locate_wav_data(const std::filesystem::path& file, const std::string& source_name);

// The sound-form checks that end a job before any work; none when the rate is usable.
std::optional<std::string> sample_rate_problem(std::uint32_t sample_rate, std::uint32_t session_channels);

// Whole seconds left, rounded half away from zero, when f > 0.01 and more than 0.4 s passed.
std::optional<std::uint64_t> remaining_secs(double fraction, double elapsed_secs);

}  // namespace stemcard::sd_session
