/*
 * Reads WAV headers from either a borrowed descriptor or an in-memory span, walking chunk headers
 * from offset 12 and recording the outcome of each read. probe_format checks the RIFF or RF64
 * header, then steps chunk by chunk. It takes format fields from "fmt " and an RF64 data size from
 * "ds64", and stops at the first "data" chunk.
 */
#include "util/wav_chunks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "util/le.h"

namespace stemcard::wav {

files::ReadResult ChunkWalker::read_at(std::uint64_t offset, void* out, std::size_t n) {
  if (fd_ >= 0) return files::read_exact_at(fd_, offset, out, n);
  files::ReadResult r;
  if (offset < bytes_.size()) {
    // In memory, a read past the end copies nothing, and one that crosses the end copies only what
    // remains: 8 bytes asked for 4 bytes before the end get 4.
    r.got = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
    std::memcpy(out, bytes_.data() + offset, r.got);
  }
  return r;
}

std::optional<std::uint64_t> ChunkWalker::size() const {
  if (fd_ < 0) return bytes_.size();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Form> ChunkWalker::read_header() {
  unsigned char h[12];
  last_ = read_at(0, h, sizeof h);
  // The cursor moves to 12 even when the header fails, so next() reads the chunk that follows the
  // header.
  pos_ = 12;
  if (!last_.complete(sizeof h) || std::memcmp(h + 8, "WAVE", 4) != 0) return std::nullopt;
  if (std::memcmp(h, "RIFF", 4) == 0) return Form::Riff;
  if (std::memcmp(h, "RF64", 4) == 0) return Form::Rf64;
  return std::nullopt;
}

std::optional<Chunk> ChunkWalker::next() {
  unsigned char h[8];
  last_ = read_at(pos_, h, sizeof h);
  if (!last_.complete(sizeof h)) return std::nullopt;
  Chunk c;
  std::memcpy(c.id.data(), h, 4);
  c.size = le::u32(h + 4);
  c.body = pos_ + 8;
  // A chunk of size 5 whose body starts at 20 puts the cursor at 26, past its pad byte.
  pos_ = c.next();
  return c;
}

std::optional<WavFormat> probe_format(ChunkWalker& w) {
  auto form = w.read_header();
  if (!form) return std::nullopt;
  const auto file_size = w.size();
  if (!file_size) return std::nullopt;
  // The fields sit in a body's first bytes. A body that runs past the end of the file is a
  // failed read, so a damaged size field never makes us read or allocate gigabytes.
  auto read_body = [&](const Chunk& c, unsigned char* buf, std::size_t want) {
    if (c.body + c.size > *file_size) return false;
    std::size_t n = std::min<std::size_t>(c.size, want);
    return w.read_at(c.body, buf, n).complete(n);
  };
  WavFormat f;
  f.form = *form;
  std::optional<std::uint64_t> ds64_data;
  while (auto c = w.next()) {
    if (c->is("data")) {
      f.data_offset = c->body;
      // RF64 writes 0xFFFFFFFF in the data chunk's 32-bit size when the real size lives in ds64;
      // without an earlier ds64 chunk, the stated value is kept.
      f.data_bytes = (*form == Form::Rf64 && c->size == 0xFFFFFFFFu && ds64_data) ? *ds64_data : c->size;
      return f;
    }
    if (c->is("fmt ")) {
      unsigned char body[16];
      if (!read_body(*c, body, sizeof body)) return std::nullopt;
      if (c->size >= 16) {
        f.channels = le::u16(body + 2);
        f.sample_rate = le::u32(body + 4);
        f.bits_per_sample = le::u16(body + 14);
      }
    } else if (*form == Form::Rf64 && c->is("ds64") && c->size >= 24) {
      unsigned char body[16];
      if (!read_body(*c, body, sizeof body)) return std::nullopt;
      ds64_data = le::u64(body + 8);
    }
  }
  return std::nullopt;
}

std::optional<WavFormat> probe_format(const std::filesystem::path& path) {
  files::UniqueFd fd = files::open_fd(path, O_RDONLY);
  if (!fd) return std::nullopt;
  ChunkWalker w(fd.get());
  return probe_format(w);
}

}  // namespace stemcard::wav
