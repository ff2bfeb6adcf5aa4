#include "sd_session/disk_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "sd_session/xlive.h"
#include "staging/volumes.h"
#include "util/os_error.h"

namespace stemcard::sd_session {
namespace fs = std::filesystem;

namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::optional<double> wav_duration(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), 12)) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint32_t rate = 0, channels = 0, bits = 0;
  for (;;) {
    unsigned char ch[8];
    if (!in.read(reinterpret_cast<char*>(ch), 8)) return std::nullopt;
    std::uint32_t size = le32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      // Only the first 16 bytes matter; the rest is skipped rather than held.
      unsigned char fmt[16];
      std::size_t head_len = std::min<std::uint32_t>(size, 16);
      if (!in.read(reinterpret_cast<char*>(fmt), static_cast<std::streamsize>(head_len))) return std::nullopt;
      if (size > 16 && !in.seekg(size - 16, std::ios::cur)) return std::nullopt;
      if (size >= 16) {
        channels = le16(fmt + 2);
        rate = le32(fmt + 4);
        bits = le16(fmt + 14);
      }
    } else if (std::memcmp(ch, "data", 4) == 0) {
      std::uint32_t frame = (bits / 8) * channels;
      if (rate == 0 || channels == 0 || bits == 0 || frame == 0) return std::nullopt;
      return static_cast<double>(size / frame) / static_cast<double>(rate);
    } else {
      std::uint64_t skip = static_cast<std::uint64_t>(size) + (size & 1u);
      if (!in.seekg(static_cast<std::streamoff>(skip), std::ios::cur)) return std::nullopt;
    }
  }
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t to_u64_sat(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

double source_duration_secs(const fs::path& file) {
  if (auto d = wav_duration(file)) return *d;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return 0.0;
  return static_cast<double>(size) / 16000.0;
}

DiskSpaceCheck reverse_disk_space_check(double longest_secs, std::uint32_t sample_rate,
                                        std::uint16_t session_channels, std::uint64_t available) {
  const std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(session_channels) * 4;
  const std::uint64_t frames = to_u64_sat(std::ceil(longest_secs * static_cast<double>(sample_rate)));
  const std::uint64_t audio = sat_mul(frames, bytes_per_frame);
  DiskSpaceCheck c;
  c.estimated_output_bytes = sat_add(audio, kTakeHeaderBytes);
  c.safety_margin_bytes = to_u64_sat(static_cast<double>(c.estimated_output_bytes) * 0.2);
  c.total_required_bytes = sat_add(sat_add(audio, c.safety_margin_bytes), kTakeHeaderBytes);
  c.available_bytes = available;
  c.is_sufficient = c.total_required_bytes <= available;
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
