/*
 * Builds the byte-level fixtures that the reverse conversion tests compare against: little-endian
 * writers and a reader over a byte vector, whole-file read and write, a plain 16-bit PCM WAV
 * writer for sources, and the expected 32 KiB take header and 2048-byte session log. The expected
 * builders fill zeroed buffers at fixed offsets, so every byte they leave unset must also be zero
 * in the real output. FakeShell extends the shared test shell with a resource folder and returns
 * the recorded event payloads in the order they were sent.
 */
#pragma once
// Shared fixtures of the reverse conversion tests.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_shell.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace sdtest {
namespace fs = std::filesystem;

struct TempDir : stemcard::testing::TempDir {
  TempDir() : stemcard::testing::TempDir("sdtest") {}
};

// Writes the low n bytes of v, least significant first, with no bounds check, so b must already be
// big enough. For example, v=0x1234 and n=2 at offset 4 give b[4]=0x34 and b[5]=0x12.
inline void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_tag(std::vector<std::uint8_t>& b, std::size_t at, const char* tag) { std::memcpy(&b[at], tag, 4); }
inline std::uint32_t get_le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened to 32 bits before the shift by 24, so a byte of 0x80 or more cannot
  // shift into the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened yields an empty vector, because the stream's iterator starts at
  // its end.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A canonical 44-byte-header PCM WAV with interleaved 16-bit samples.
inline void write_wav16(const fs::path& p, std::uint32_t rate, std::uint16_t channels,
                        const std::vector<std::int16_t>& interleaved) {
  // Two bytes per 16-bit sample. The count is truncated to 32 bits, as the WAV size fields
  // require.
  std::uint32_t data = static_cast<std::uint32_t>(interleaved.size() * 2);
  std::vector<std::uint8_t> b(44 + data);
  put_tag(b, 0, "RIFF");
  // The RIFF size excludes the 8 bytes of "RIFF" and the size itself: 44 + data − 8.
  put_le(b, 4, 36 + data, 4);
  put_tag(b, 8, "WAVE");
  put_tag(b, 12, "fmt ");
  put_le(b, 16, 16, 4);
  put_le(b, 20, 1, 2);
  put_le(b, 22, channels, 2);
  put_le(b, 24, rate, 4);
  // Byte rate and block align for 16-bit samples: 48000 Hz mono gives 96000 bytes per second and 2
  // bytes per frame.
  put_le(b, 28, rate * channels * 2, 4);
  put_le(b, 32, channels * 2, 2);
  put_le(b, 34, 16, 2);
  put_tag(b, 36, "data");
  put_le(b, 40, data, 4);
  for (std::size_t i = 0; i < interleaved.size(); ++i)
    put_le(b, 44 + 2 * i, static_cast<std::uint16_t>(interleaved[i]), 2);
  write_bytes(p, b);
}

// The take header as the card format's table lays it out.
inline std::vector<std::uint8_t> expected_take_header(std::uint32_t channels, std::uint32_t rate,
                                                      std::uint32_t data) {
  std::vector<std::uint8_t> h(32768, 0);
  // "RIFF", the RIFF size, "WAVE", the format chunk, "JUNK" and its length from `at`;
  // the header holds them at 0 and a copy at 0x7E00.
  auto riff_head = [&](std::size_t at) {
    put_tag(h, at + 0x00, "RIFF");
    // The file is 32768 header bytes plus the data, and the RIFF size leaves out its first 8
    // bytes, hence data + 32760.
    put_le(h, at + 0x04, data + 32760u, 4);
    put_tag(h, at + 0x08, "WAVE");
    put_tag(h, at + 0x0C, "fmt ");
    put_le(h, at + 0x10, 16, 4);
    put_le(h, at + 0x14, 1, 2);
    put_le(h, at + 0x16, channels, 2);
    put_le(h, at + 0x18, rate, 4);
    // Samples are 32 bits wide. The product is taken in 64 bits and then cut to 4 bytes; 48000 Hz
    // × 8 channels × 4 gives 1536000.
    put_le(h, at + 0x1C, static_cast<std::uint64_t>(rate) * channels * 4, 4);
    put_le(h, at + 0x20, channels * 4, 2);
    put_le(h, at + 0x22, 32, 2);
    put_tag(h, at + 0x24, "JUNK");
    // The JUNK body runs from 0x2C up to the final "data" tag at 0x7FF8, which is 32768 − 44 − 8 =
    // 32716 bytes. The inner "data" tag and the copy at 0x7E00 therefore sit inside it.
    put_le(h, at + 0x28, 32716, 4);
  };
  riff_head(0x0000);
  put_tag(h, 0x1F8, "data");
  put_le(h, 0x1FC, data, 4);
  riff_head(0x7E00);
  put_tag(h, 0x7FF8, "data");
  put_le(h, 0x7FFC, data, 4);
  return h;
}

// The session log as the card format's table lays it out.
inline std::vector<std::uint8_t> expected_session_log(std::uint32_t id, std::uint32_t channels, std::uint32_t rate,
                                                      const std::vector<std::uint64_t>& take_data_bytes,
                                                      const std::string& name16) {
  std::vector<std::uint8_t> b(2048, 0);
  put_le(b, 0x000, id, 4);
  put_le(b, 0x004, channels, 4);
  put_le(b, 0x008, rate, 4);
  put_le(b, 0x00C, id, 4);
  // The take count goes at 0x010, and each take's size follows from 0x01C in 4-byte units. Even
  // 256 takes end at 0x41C, below the name at 0x610.
  put_le(b, 0x010, take_data_bytes.size(), 4);
  std::uint64_t sum = 0;
  for (std::size_t n = 0; n < take_data_bytes.size(); ++n) {
    put_le(b, 0x01C + 4 * n, take_data_bytes[n] / 4, 4);
    sum += take_data_bytes[n] / 4;
  }
  // Total frames are all 32-bit samples divided by channels, kept to 32 bits. For example, 8000
  // data bytes at 8 channels give 2000 samples and 250 frames.
  put_le(b, 0x018, (sum / channels) & 0xFFFFFFFFu, 4);
  // At most 16 raw bytes of the name are copied; shorter names leave the remaining bytes zero.
  for (std::size_t i = 0; i < name16.size() && i < 16; ++i) b[0x610 + i] = static_cast<std::uint8_t>(name16[i]);
  return b;
}

// Records events; answers what a real shell would.
class FakeShell : public stemcard::testing::FakeShell {
 public:
  explicit FakeShell(fs::path resources_dir = {}) {
    // An empty argument keeps whatever resource folder the base class holds.
    if (!resources_dir.empty()) resources = std::move(resources_dir);
    no_resources = "no resource folder";
    window_open = true;
  }
  std::vector<stemcard::Json> payloads() const {
    std::vector<stemcard::Json> out;
    // Each event is a name and payload pair; only the payloads are kept, in order.
    for (auto& e : events()) out.push_back(e.second);
    return out;
  }
};

}  // namespace sdtest
