#pragma once
// Steps through the chunks of a RIFF/WAVE (or RF64) file. Every reader of WAV headers in
// the program walks with this; each keeps its own rules for what it reads on the way and
// where it goes next (seek), but none counts offsets or pad bytes by hand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "util/fs.h"

namespace stemcard::wav {

// What the 12-byte header names: "RIFF" or "RF64" (a WAV past 4 GiB), then "WAVE".
enum class Form { Riff, Rf64 };

struct Chunk {
  std::array<char, 4> id{};
  std::uint32_t size = 0;  // as its header states it
  std::uint64_t body = 0;  // offset of the body's first byte
  bool is(std::string_view tag) const { return std::string_view(id.data(), id.size()) == tag; }
  // Offset of the following chunk header: past the body and, for an odd size, its pad byte.
  std::uint64_t next() const { return body + size + (size & 1u); }
};

class ChunkWalker {
 public:
  // Reads through a descriptor it does not own, by position (its file offset is left alone).
  explicit ChunkWalker(int fd) : fd_(fd) {}
  // Reads bytes held in memory (a mapped file).
  explicit ChunkWalker(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  // The form of the 12-byte header; none when fewer bytes can be read or they name
  // something else (last_read() tells a failed read apart). The walk then starts at 12.
  std::optional<Form> read_header();
  // The chunk header at the cursor, which then moves to the chunk's next(); none when
  // fewer than 8 bytes remain or the read fails (last_read()).
  std::optional<Chunk> next();
  // Where the next chunk header is read.
  std::uint64_t position() const { return pos_; }
  void seek(std::uint64_t offset) { pos_ = offset; }

  // Up to `n` bytes at `offset` (fewer where the source ends).
  files::ReadResult read_at(std::uint64_t offset, void* out, std::size_t n);
  // The outcome of the last read_header() or next(): an errno, or how many bytes came.
  const files::ReadResult& last_read() const { return last_; }
  // The source's size; none when the descriptor cannot say.
  std::optional<std::uint64_t> size() const;

 private:
  int fd_ = -1;
  std::span<const unsigned char> bytes_;
  std::uint64_t pos_ = 12;
  files::ReadResult last_;
};

// The fields of the "fmt " chunk and where the "data" chunk is.
struct WavFormat {
  Form form = Form::Riff;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint64_t data_bytes = 0;   // as stated; RF64: the 64-bit size of its ds64 chunk
  std::uint64_t data_offset = 0;  // first byte of the sample data
};

// A header states its frame size (block alignment) in 16 bits, so no WAV file holds a
// larger frame: a header that claims one (65,535 channels of 65,535 bits) is damaged or
// hostile and must not size a buffer.
inline constexpr std::uint32_t kMaxFrameBytes = 0xFFFF;
// Whether `channels` samples of `bits_per_sample` bits (whole bytes each) fit one frame.
constexpr bool frame_fits(std::uint16_t channels, std::uint16_t bits_per_sample) {
  return static_cast<std::uint32_t>(channels) * ((bits_per_sample + 7u) / 8u) <= kMaxFrameBytes;
}

// Walks to the "data" chunk. The fmt fields (channels at 2, rate at 4, bits at 14) come
// from a "fmt " chunk of at least 16 bytes, a later one replacing them; they stay 0 without
// one. None when the header is not RIFF/RF64 WAVE, a chunk header cannot be read before
// "data", or a "fmt " or "ds64" body runs past the end of the file.
std::optional<WavFormat> probe_format(ChunkWalker& walker);
std::optional<WavFormat> probe_format(const std::filesystem::path& path);

}  // namespace stemcard::wav
