/*
 * Estimates the card space a reverse session needs before a run. The source folder is listed and
 * matched against the track list to settle the session's channel count, and the longest listed
 * file sets the length. reverse_disk_space_check turns length, rate and channels into a byte total
 * and compares it with the output volume's free space.
 */
#include "sd_session/disk_estimate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "estimation/staging_plan.h"
#include "sd_session/xlive.h"
#include "staging/volumes.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/wav_chunks.h"

namespace stemcard::sd_session {
namespace fs = std::filesystem;

namespace {

// An empty data chunk is 0 seconds here.
std::optional<double> wav_duration(const fs::path& file) {
  auto f = wav::probe_format(file);
  if (!f) return std::nullopt;
  // Bits are divided down to whole bytes per sample; 24-bit stereo gives 3 × 2 = 6 bytes per
  // frame.
  std::uint32_t frame = (f->bits_per_sample / 8u) * f->channels;
  if (f->sample_rate == 0 || f->channels == 0 || f->bits_per_sample == 0 || frame == 0) return std::nullopt;
  // Integer division drops a trailing partial frame: 1,000,003 data bytes at 6 bytes per frame and
  // 48,000 Hz is 166,667 frames, about 3.47 s.
  return static_cast<double>(f->data_bytes / frame) / static_cast<double>(f->sample_rate);
}

}  // namespace

double source_duration_secs(const fs::path& file) {
  if (auto d = wav_duration(file)) return *d;
  auto size = files::file_size(file);
  return size ? static_cast<double>(*size) / 16000.0 : 0.0;
}

DiskSpaceCheck reverse_disk_space_check(double longest_secs, std::uint32_t sample_rate,
                                        std::uint16_t session_channels, std::uint64_t available) {
  const std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(session_channels) * 4;
  // Example: 60 s at 48,000 Hz with 8 channels is 2,880,000 frames × 32 bytes = 92,160,000 audio
  // bytes before the take header.
  const std::uint64_t frames = to_u64_sat(std::ceil(longest_secs * static_cast<double>(sample_rate)));
  const std::uint64_t audio = sat_mul(frames, bytes_per_frame);
  DiskSpaceCheck c;
  c.estimated_output_bytes = sat_add(audio, kTakeHeaderBytes);
  // The margin is 20 % of audio plus header, so the total covers the header 1.2 times.
  c.safety_margin_bytes = to_u64_sat(static_cast<double>(c.estimated_output_bytes) * 0.2);
  c.total_required_bytes = sat_add(sat_add(audio, c.safety_margin_bytes), kTakeHeaderBytes);
  c.available_bytes = available;
  c.is_sufficient = c.total_required_bytes <= available;
  // Set only when the total exceeds what is available, so this subtraction cannot go below zero.
  if (!c.is_sufficient) c.shortage_bytes = c.total_required_bytes - available;
  return c;
}

DiskSpaceCheck estimate_reverse_disk_space(const fs::path& source_dir, const fs::path& output_dir,
                                           std::uint32_t sample_rate, const std::vector<std::string>& track_list,
                                           bool channel_prefix, ChannelLayout layout, VolumeSource& volumes) {
  std::vector<fs::path> listed;
  try {
    listed = list_source_audio(source_dir);
  } catch (const std::system_error& e) {
    throw Failure(os_error_text(e.code().value()));
  }
  ReverseMatchPreview m = match_sources_to_slots(track_list, channel_prefix, listed);
  std::uint16_t channels = resolve_session_channels(layout, m.max_matched_channel);
  // Every listed file counts, matched or not.
  double longest = 0.0;
  for (const auto& p : listed) longest = std::max(longest, source_duration_secs(p));
  FreeSpace free = volumes.free_space(output_dir);
  if (!free.bytes) throw Failure(free.error);
  return reverse_disk_space_check(longest, sample_rate, channels, *free.bytes);
}

}  // namespace stemcard::sd_session
