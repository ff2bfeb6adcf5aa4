/*
 * Builds the 44-byte RIFF/WAVE header of integer PCM in memory, writing each field byte by byte in
 * little-endian order whatever the host's byte order. The sizes are taken from the channel count,
 * bit depth and frame count.
 */
#pragma once
// Card-style WAV files for benchmarks: the plain 44-byte header of integer PCM.
#include <array>
#include <cstdint>
#include <cstring>

namespace stemcard::bench {

// Sizes past 4 GiB wrap as a 32-bit field does.
inline std::array<std::uint8_t, 44> pcm_wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                                   std::uint64_t frames) {
  auto put16 = [](std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [](std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
  // For example, 2^30 mono 32-bit frames make 2^32 bytes, which wrap to 0.
  const auto data = static_cast<std::uint32_t>(frames * block);
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes: the remaining 36 header bytes plus the
  // data.
  put32(h.data() + 4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, 1);
  put16(h.data() + 22, channels);
  put32(h.data() + 24, rate);
  put32(h.data() + 28, rate * block);
  put16(h.data() + 32, block);
  put16(h.data() + 34, bits);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data);
  return h;
}

}  // namespace stemcard::bench
