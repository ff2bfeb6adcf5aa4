/*
 * Tests the reverse disk-space estimate: the byte arithmetic of reverse_disk_space_check, how
 * source_duration_secs reads a duration from a WAV header or falls back to file size, and how
 * estimate_reverse_disk_space takes the longest file in the source folder and reports failures.
 * FixedFree supplies a chosen free-space answer or a failure message, and wav_header writes
 * minimal WAV headers whose chunk order can be swapped.
 */
#include <gtest/gtest.h>

#include "helpers.h"
#include "sd_session/disk_estimate.h"
#include "sd_session/xlive.h"
#include "staging/volumes.h"

using namespace stemcard::sd_session;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

class FixedFree : public stemcard::VolumeSource {
 public:
  // An empty optional makes free_space fail with a message naming the path.
  explicit FixedFree(std::optional<std::uint64_t> free) : free_(free) {}
  std::vector<stemcard::MountedVolume> list_mounted_volumes() override { return {}; }
  stemcard::FreeSpace free_space(const fs::path& p) override {
    if (free_) return {free_, {}};
    return {std::nullopt, "statvfs failed for " + p.string()};
  }

 private:
  std::optional<std::uint64_t> free_;
};

// A WAV header claiming `data` bytes (content is not needed by the estimate).
void wav_header(const fs::path& p, std::uint32_t rate, std::uint16_t ch, std::uint16_t bits, std::uint32_t data,
                bool data_first = false) {
  // 12 bytes of RIFF header, an 8-byte LIST header with its padded 4-byte body, a 24-byte fmt
  // chunk and an 8-byte data header: 56 bytes, with no samples after the data header.
  std::vector<std::uint8_t> b(12 + 8 + 16 + 8 + 8 + 4, 0);
  sdtest::put_tag(b, 0, "RIFF");
  sdtest::put_tag(b, 8, "WAVE");
  std::size_t at = 12;
  // A LIST chunk of odd length (padded) before the format, as some writers do.
  sdtest::put_tag(b, at, "LIST");
  // A declared length of 3 is padded to 4, so the next chunk starts 12 bytes on.
  sdtest::put_le(b, at + 4, 3, 4);
  at += 12;
  auto fmt = [&] {
    sdtest::put_tag(b, at, "fmt ");
    sdtest::put_le(b, at + 4, 16, 4);
    // Writes format code 1, channels, rate and bits per sample; the byte-rate and block-align
    // fields stay zero.
    sdtest::put_le(b, at + 8, 1, 2);
    sdtest::put_le(b, at + 10, ch, 2);
    sdtest::put_le(b, at + 12, rate, 4);
    sdtest::put_le(b, at + 22, bits, 2);
    at += 24;
  };
  auto data_chunk = [&] {
    sdtest::put_tag(b, at, "data");
    sdtest::put_le(b, at + 4, data, 4);
    at += 8;
  };
  b.resize(12 + 12 + 24 + 8);
  if (data_first) {
    data_chunk();
    fmt();
  } else {
    fmt();
    data_chunk();
  }
  sdtest::write_bytes(p, b);
}

}  // namespace

TEST(ReverseEstimate, Arithmetic) {
  // One 60 s stereo 24-bit file at 48 kHz in an 8-channel session.
  auto c = reverse_disk_space_check(60.0, 48000, 8, 110631321);
  // 60 s × 48000 = 2880000 frames at 32 bytes (8 channels × 4) is 92160000, plus the 32768-byte
  // take header.
  EXPECT_EQ(c.estimated_output_bytes, 92192768u);
  // The margin is a fifth of the estimate rounded down: 92192768 / 5 = 18438553.6.
  EXPECT_EQ(c.safety_margin_bytes, 18438553u);
  // Free space exactly equal to the total suffices; one byte less gives a shortage of 1.
  EXPECT_EQ(c.total_required_bytes, 110631321u);
  EXPECT_TRUE(c.is_sufficient);
  EXPECT_FALSE(c.shortage_bytes.has_value());
  auto short1 = reverse_disk_space_check(60.0, 48000, 8, 110631320);
  EXPECT_FALSE(short1.is_sufficient);
  EXPECT_EQ(short1.shortage_bytes, 1u);
  // Frames are rounded up; nothing at all still counts one header.
  EXPECT_EQ(reverse_disk_space_check(0.5 / 48000, 48000, 32, 0).estimated_output_bytes, 128u + kTakeHeaderBytes);
  EXPECT_EQ(reverse_disk_space_check(0, 48000, 8, 0).estimated_output_bytes, kTakeHeaderBytes);
}

TEST(ReverseEstimate, DurationsFromHeadersOrSize) {
  TempDir dir;
  wav_header(dir / "a.wav", 48000, 2, 24, 17280000);
  // 17280000 / (48000 × 2 channels × 3 bytes) = 60 s.
  EXPECT_DOUBLE_EQ(source_duration_secs(dir / "a.wav"), 60.0);
  wav_header(dir / "late.wav", 48000, 2, 24, 17280000, /*data_first=*/true);
  // With data before fmt, or a zero rate, the header is not used and the duration is file size /
  // 16000, the same fallback the mp3 gets: 4000000 / 16000 = 250 s.
  EXPECT_DOUBLE_EQ(source_duration_secs(dir / "late.wav"), static_cast<double>(fs::file_size(dir / "late.wav")) / 16000);
  wav_header(dir / "zero.wav", 0, 2, 24, 17280000);
  EXPECT_DOUBLE_EQ(source_duration_secs(dir / "zero.wav"), static_cast<double>(fs::file_size(dir / "zero.wav")) / 16000);
  sdtest::write_bytes(dir / "song.mp3", std::vector<std::uint8_t>(4000000, 1));
  EXPECT_DOUBLE_EQ(source_duration_secs(dir / "song.mp3"), 250.0);
  // A missing file counts as 0 s instead of raising an error.
  EXPECT_DOUBLE_EQ(source_duration_secs(dir / "missing.wav"), 0.0);
}

TEST(ReverseEstimate, LongestListedFileCountsMatchedOrNot) {
  TempDir dir;
  wav_header(dir / "Kick.wav", 48000, 2, 24, 17280000);               // 60 s, matched
  sdtest::write_bytes(dir / "other.mp3", std::vector<std::uint8_t>(4000000, 1));  // 250 s, unmatched
  FixedFree free(1ull << 40);
  std::vector<std::string> tracks(32);
  tracks[0] = "Kick";
  auto c = estimate_reverse_disk_space(dir.path(), dir.path(), 48000, tracks, false, ChannelLayout::Auto, free);
  // The unmatched 250 s mp3 sets the length: 12000000 frames × 32 + 32768 = 384032768.
  EXPECT_EQ(c.estimated_output_bytes, 384032768u);
  auto c16 = estimate_reverse_disk_space(dir.path(), dir.path(), 48000, tracks, false, ChannelLayout::Ch16, free);
  // With ch16 each frame costs 64 bytes.
  EXPECT_EQ(c16.estimated_output_bytes, 12000000ull * 64 + kTakeHeaderBytes);

  auto err = [&](const fs::path& src, std::optional<std::uint64_t> f) {
    FixedFree v(f);
    try {
      estimate_reverse_disk_space(src, dir.path(), 48000, tracks, false, ChannelLayout::Auto, v);
    } catch (const Failure& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // A missing source and a failed free-space query each throw Failure carrying their message
  // unchanged.
  EXPECT_EQ(err(dir / "missing", 1), "No such file or directory (os error 2)");
  EXPECT_EQ(err(dir.path(), std::nullopt), "statvfs failed for " + dir.path().string());
}
