/*
 * Writes an X-LIVE card session to disk: it reserves a numbered session folder, splits the
 * session's frames into takes, interleaves one 32-bit sample file per channel into each take after
 * a 32 KiB header, and writes the 2048-byte session log. SampleReader streams one channel file
 * through a small buffer. write_xlive_takes pulls from one reader per channel into a shared write
 * buffer and flushes it through OutFile in bounded system calls. Take sizes come from
 * plan_take_sizes, and the TakeInfo list that write_xlive_takes returns is what session_log_bytes
 * needs, so the log is built after the takes. Failures surface as Failure carrying the system's
 * error text.
 */
#include "sd_session/xlive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "util/fs.h"
#include "util/os_error.h"

namespace stemcard::sd_session {
namespace fs = std::filesystem;

namespace {

// Stores least significant byte first whatever the host's byte order, as the take header and
// session log require.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put4cc(std::uint8_t* p, const char* s) { std::memcpy(p, s, 4); }

// An owned write descriptor.
struct OutFile {
  files::UniqueFd fd;
  fs::path path;
  // O_TRUNC means an existing file of the same name is overwritten from its start rather than
  // appended to or refused.
  void create(const fs::path& p) {
    path = p;
    fd = files::open_fd(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) throw Failure(last_os_error());
  }
  // The buffer goes out in system calls of at most 256 KiB: on some kernels a single
  // larger write into the page cache costs many times more than the same bytes in pieces.
  void write(const std::uint8_t* data, std::size_t n) {
    constexpr std::size_t kMaxCall = 256 * 1024;
    // Example: 600 KiB goes out as calls of 256, 256 and 88 KiB. files::write_all handles short
    // writes within each call.
    for (std::size_t at = 0; at < n; at += kMaxCall)
      if (int err = files::write_all(fd.get(), data + at, std::min(kMaxCall, n - at)))
        throw Failure(os_error_text(err));
  }
  // An EINTR from close is not treated as a failure; any other close error throws, because close
  // can report a write that failed late.
  void close() {
    if (int err = fd.close(); err != 0 && err != EINTR) throw Failure(os_error_text(err));
  }
};

}  // namespace

std::uint32_t fat_timestamp(const LocalDateTime& t) {
  // Years up to 1980 store 0 and years past 2107 store 127, the most the 7-bit field holds. The
  // fields sit at bits 25–31 (year), 21–24 (month), 16–20 (day), 11–15 (hour), 5–10 (minute) and
  // 0–4 (seconds halved), so second 31 stores 15.
  std::uint32_t year = t.year <= 1980 ? 0u : static_cast<std::uint32_t>(std::min(t.year - 1980, 127));
  auto field = [](int v, int lo, int hi) { return static_cast<std::uint32_t>(std::clamp(v, lo, hi)); };
  return (year << 25) | (field(t.month, 1, 12) << 21) | (field(t.day, 1, 31) << 16) | (field(t.hour, 0, 23) << 11) |
         (field(t.minute, 0, 59) << 5) | (field(t.second, 0, 59) / 2);
}

LocalDateTime local_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r does not share a static result between threads. tm counts years from 1900 and
  // months from 0, hence the +1900 and +1 below.
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string hex8(std::uint64_t v) { return fmt::format("{:08X}", v); }
std::string take_file_name(std::uint64_t number) { return fmt::format("{:08X}.WAV", number); }

SessionFolder reserve_session_folder(const fs::path& output_dir, std::uint32_t first_id) {
  if (int err = files::make_dirs(output_dir)) throw Failure(os_error_text(err));
  std::uint32_t id = first_id;
  // Every name is tried at most once; 65,536 taken names in a row means something is wrong.
  for (int attempt = 0; attempt < 65536; ++attempt, ++id) {
    fs::path candidate = output_dir / hex8(id);
    // mkdir fails with EEXIST when the name is already taken, so two runs cannot both reserve the
    // same folder. Any other error ends the search.
    if (::mkdir(candidate.c_str(), 0777) == 0) return {id, candidate};
    if (errno != EEXIST) throw Failure(last_os_error());
  }
  // Reached only after 65,536 taken names in a row; the run reports it as the EEXIST text.
  throw Failure(os_error_text(EEXIST));
}

std::array<std::uint8_t, 16> sanitize_session_name(const std::optional<std::string>& label) {
  std::array<std::uint8_t, 16> out{};
  if (!label) return out;
  std::size_t n = 0;
  // Bytes of multi-byte UTF-8 sequences are all >= 0x80, so a byte walk keeps exactly
  // the printable ASCII characters.
  for (unsigned char c : *label) {
    // Example: "Café Live" keeps "Caf Live", 8 bytes followed by 8 zeros. Control characters and
    // DEL are dropped too, and at most 16 characters are kept.
    if (n == out.size()) break;
    if (c >= 32 && c <= 126) out[n++] = c;
  }
  return out;
}

bool byte_rate_fits(std::uint32_t sample_rate, std::uint32_t channels) {
  // The product is widened to 64 bits before multiplying. 32 channels at 48,000 Hz give 6,144,000,
  // which fits. The header stores this byte rate in a 32-bit field at 0x1C.
  return sample_rate != 0 && static_cast<std::uint64_t>(sample_rate) * channels * 4 <= 0xFFFFFFFFull;
}

std::vector<std::uint64_t> plan_take_sizes(std::uint64_t total_frames, std::uint32_t channels,
                                           std::uint64_t data_limit) {
  std::uint64_t per_take = frames_per_take(channels, data_limit);
  std::uint64_t frame_bytes = static_cast<std::uint64_t>(channels) * 4;
  std::vector<std::uint64_t> sizes;
  std::uint64_t remaining = total_frames;
  // The do-while gives one take even when total_frames is 0, with 0 data bytes. Example: 32
  // channels make 128-byte frames and 33,553,920 frames per take at the default limit, so
  // 40,000,000 frames split into 33,553,920 and 6,446,080.
  do {
    std::uint64_t frames = std::min(per_take, remaining);
    sizes.push_back(frames * frame_bytes);
    remaining -= frames;
  } while (remaining > 0);
  return sizes;
}

void fill_take_header(std::uint8_t* h, std::uint32_t channels, std::uint32_t sample_rate, std::uint32_t data_bytes) {
  // The JUNK chunk at 0x24 with size 0x7FCC ends at 0x24 + 8 + 0x7FCC = 0x7FF8, where the "data"
  // tag and size sit. Audio therefore starts exactly at byte 32,768. The tags at 0x1F8 and the
  // copy at 0x7E00 lie inside the JUNK payload, which WAV readers skip.
  std::memset(h, 0, kTakeHeaderBytes);
  put4cc(h + 0x00, "RIFF");
  // At the default limit the largest value is 0xFFFF0000 + 0x7FF8 = 0xFFFF7FF8, which still fits
  // 32 bits.
  put32(h + 0x04, data_bytes + static_cast<std::uint32_t>(kTakeHeaderBytes - 8));
  put4cc(h + 0x08, "WAVE");
  put4cc(h + 0x0C, "fmt ");
  put32(h + 0x10, 16);
  // Format tag 1 (integer PCM) with 32 bits per sample, so block align is channels × 4.
  put16(h + 0x14, 1);
  put16(h + 0x16, static_cast<std::uint16_t>(channels));
  put32(h + 0x18, sample_rate);
  put32(h + 0x1C, sample_rate * channels * 4);
  put16(h + 0x20, static_cast<std::uint16_t>(channels * 4));
  put16(h + 0x22, 32);
  put4cc(h + 0x24, "JUNK");
  put32(h + 0x28, 0x7FCC);
  put4cc(h + 0x1F8, "data");
  put32(h + 0x1FC, data_bytes);
  std::memcpy(h + 0x7E00, h, 0x2C);
  put4cc(h + 0x7FF8, "data");
  put32(h + 0x7FFC, data_bytes);
}

// --- SampleReader -----------------------------------------------------------

SampleReader::SampleReader(int fd, std::uint64_t samples, std::size_t buffer_bytes)
    : fd_(fd), left_(samples), buf_(std::max<std::size_t>(buffer_bytes, 4)) {}

SampleReader::~SampleReader() {
  // The reader owns the descriptor it was given and closes it here.
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SampleReader> SampleReader::open(const fs::path& path, std::uint64_t data_offset,
                                                 std::uint64_t samples, std::size_t buffer_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(last_os_error());
  // The fd is closed by hand on a failed seek because no reader owns it yet.
  if (::lseek(fd, static_cast<off_t>(data_offset), SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    throw Failure(os_error_text(err));
  }
  return std::make_unique<SampleReader>(fd, samples, buffer_bytes);
}

bool SampleReader::refill() {
  // Keep a partial sample at the front, then read up to what is still owed.
  std::size_t keep = end_ - pos_;
  if (keep) std::memmove(buf_.data(), buf_.data() + pos_, keep);
  pos_ = 0;
  end_ = keep;
  // Reads stop at the channel's declared sample count, so bytes after the samples in the file are
  // never read. Example: left_ 10 with 2 kept bytes allows 38 more bytes.
  std::uint64_t owed = left_ * 4 - keep;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - keep, owed));
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, want);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      // A short read is accepted; callers call refill again while less than a whole sample is
      // buffered.
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error: the channel is silent from here on.
    if (n < 0) error_ = errno;
    // With left_ at 0, take and ready report no further samples, and the writer pads the rest of
    // the channel with zeros.
    left_ = 0;
    pos_ = end_ = 0;
    return false;
  }
}

std::size_t SampleReader::ready() {
  // Refills only when less than one whole sample is buffered, and the answer never exceeds the
  // samples still owed.
  if (left_ > 0 && end_ - pos_ < 4) refill();
  return static_cast<std::size_t>(std::min<std::uint64_t>((end_ - pos_) / 4, left_));
}

std::size_t SampleReader::take(std::uint8_t* out, std::size_t stride, std::size_t n) {
  std::size_t done = 0;
  while (done < n && left_ > 0) {
    if (end_ - pos_ < 4 && !refill()) break;
    std::size_t avail = std::min<std::uint64_t>((end_ - pos_) / 4, left_);
    std::size_t k = std::min(avail, n - done);
    const std::uint8_t* src = buf_.data() + pos_;
    std::uint8_t* dst = out + done * stride;
    std::size_t i = 0;
    // Four samples per pass, each stored one stride further on, so they land in consecutive frames
    // of the interleaved output.
    for (; i + 4 <= k; i += 4) {
      std::uint32_t s0, s1, s2, s3;
      std::memcpy(&s0, src, 4);
      std::memcpy(&s1, src + 4, 4);
      std::memcpy(&s2, src + 8, 4);
      std::memcpy(&s3, src + 12, 4);
      std::memcpy(dst, &s0, 4);
      std::memcpy(dst + stride, &s1, 4);
      std::memcpy(dst + 2 * stride, &s2, 4);
      std::memcpy(dst + 3 * stride, &s3, 4);
      src += 16;
      dst += 4 * stride;
    }
    for (; i < k; ++i) {
      std::memcpy(dst, src, 4);
      dst += stride;
      src += 4;
    }
    pos_ += k * 4;
    left_ -= k;
    done += k;
  }
  return done;
}

// --- Takes ------------------------------------------------------------------

std::vector<TakeInfo> write_xlive_takes(const fs::path& folder, std::vector<ChannelSource>& sources,
                                        std::uint32_t channels, std::uint32_t sample_rate,
                                        std::uint64_t total_frames, const std::atomic<bool>& stop,
                                        const TakeProgressFn& progress, std::uint64_t data_limit,
                                        std::size_t write_buffer_bytes) {
  if (channels == 0 || sources.size() < channels) throw Failure("take writer needs one source per channel");
  if (!byte_rate_fits(sample_rate, channels))
    throw Failure(fmt::format("sample rate {} Hz cannot be described in a {}-channel take header", sample_rate,
                              channels));
  const std::uint64_t per_take = frames_per_take(channels, data_limit);
  if (per_take == 0) throw Failure("take data limit is smaller than one frame");
  const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 4;

  if (int err = files::make_dirs(folder)) throw Failure(os_error_text(err));

  // Interleaves `frames` frames at dst. Works in slices that stay in the first-level
  // cache, so each output line is written while it is hot, not once per channel.
  const std::size_t slice_frames = std::max<std::size_t>(1, 16384 / frame_bytes);
  auto fill_frames = [&](std::uint8_t* dst, std::size_t frames) {
    for (std::size_t at = 0; at < frames; at += slice_frames) {
      const std::size_t n = std::min(slice_frames, frames - at);
      std::uint8_t* base = dst + at * frame_bytes;
      std::uint32_t c = 0;
#ifdef __SSE2__
      // Four channels at a time while all four have the slice's samples at hand: a 4×4
      // transpose puts one 16-byte store in each frame.
      for (; c + 4 <= channels; c += 4) {
        SampleReader* r[4];
        bool ok = true;
        for (int k = 0; k < 4 && ok; ++k) {
          r[k] = sources[c + k].reader.get();
          ok = r[k] && r[k]->ready() >= n;
        }
        // If any of the four lacks a reader or a full slice, this group and all later channels of
        // the slice take the scalar path below.
        if (!ok) break;
        const std::uint8_t* p0 = r[0]->data();
        const std::uint8_t* p1 = r[1]->data();
        const std::uint8_t* p2 = r[2]->data();
        const std::uint8_t* p3 = r[3]->data();
        std::uint8_t* out = base + c * 4;
        std::size_t f = 0;
        for (; f + 4 <= n; f += 4) {
          __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + f * 4));
          __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + f * 4));
          __m128i cc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + f * 4));
          __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + f * 4));
          // unpacklo_epi32(a, b) yields a0 b0 a1 b1; pairing it with c0 d0 c1 d1 through
          // unpacklo_epi64 gives a0 b0 c0 d0, the four channels of frame f.
          __m128i ab_lo = _mm_unpacklo_epi32(a, b), cd_lo = _mm_unpacklo_epi32(cc, d);
          __m128i ab_hi = _mm_unpackhi_epi32(a, b), cd_hi = _mm_unpackhi_epi32(cc, d);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + f * frame_bytes), _mm_unpacklo_epi64(ab_lo, cd_lo));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (f + 1) * frame_bytes), _mm_unpackhi_epi64(ab_lo, cd_lo));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (f + 2) * frame_bytes), _mm_unpacklo_epi64(ab_hi, cd_hi));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (f + 3) * frame_bytes), _mm_unpackhi_epi64(ab_hi, cd_hi));
        }
        for (; f < n; ++f) {
          std::memcpy(out + f * frame_bytes, p0 + f * 4, 4);
          std::memcpy(out + f * frame_bytes + 4, p1 + f * 4, 4);
          std::memcpy(out + f * frame_bytes + 8, p2 + f * 4, 4);
          std::memcpy(out + f * frame_bytes + 12, p3 + f * 4, 4);
        }
        // The samples are consumed only after all four have been copied out of the readers'
        // buffers.
        for (auto* x : r) x->advance(n);
      }
#endif
      for (; c < channels; ++c) {
        std::size_t got = 0;
        // The reader scatters samples at the channel's byte offset, one frame apart.
        if (auto& r = sources[c].reader) got = r->take(base + c * 4, frame_bytes, n);
        // Silent channels and sources that ended are padded with zeros.
        for (std::size_t f = got; f < n; ++f) std::memset(base + f * frame_bytes + c * 4, 0, 4);
      }
    }
  };
  // The buffer holds at least the header plus one frame, so the first block of every take makes
  // progress.
  std::vector<std::uint8_t> buf(std::max(write_buffer_bytes, kTakeHeaderBytes + frame_bytes));
  const std::size_t buf_frames = buf.size() / frame_bytes;
  std::vector<TakeInfo> takes;
  std::uint64_t written = 0;
  // The split comes from the one plan the size arithmetic is checked on.
  const std::vector<std::uint64_t> plan = plan_take_sizes(total_frames, channels, data_limit);
  takes.reserve(plan.size());

  for (std::uint64_t number = 1; number <= plan.size(); ++number) {
    const std::uint64_t data_bytes = plan[number - 1];
    const std::uint64_t take_frames = data_bytes / frame_bytes;
    OutFile out;
    out.create(folder / take_file_name(number));
    // The header is built at the buffer's start, so it goes out together with the first audio in
    // one write.
    fill_take_header(buf.data(), channels, sample_rate, static_cast<std::uint32_t>(data_bytes));
    std::size_t used = kTakeHeaderBytes;
    if (progress) progress(written, total_frames, number);

    std::uint64_t left = take_frames;
    while (left > 0) {
      if (stop.load(std::memory_order_relaxed)) throw Failure("Cancelled");
      // A block ends at the buffer's end, the take's end or the next progress mark.
      std::uint64_t to_mark = kProgressFrames - (written % kProgressFrames);
      std::size_t room = (buf.size() - used) / frame_bytes;
      // A tail smaller than one frame stays unused; the buffer is flushed and filling restarts at
      // its beginning.
      if (room == 0) {
        out.write(buf.data(), used);
        used = 0;
        room = buf_frames;
      }
      std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>({left, to_mark, room}));
      fill_frames(buf.data() + used, block);
      used += block * frame_bytes;
      left -= block;
      written += block;
      if (written % kProgressFrames == 0 && progress) progress(written, total_frames, number);
    }
    out.write(buf.data(), used);
    // Audio that could not be read is never passed off as silence.
    for (std::uint32_t c = 0; c < channels; ++c)
      if (sources[c].reader && sources[c].reader->error()) throw Failure(os_error_text(sources[c].reader->error()));
    out.close();
    takes.push_back({take_file_name(number), number, data_bytes});
  }
  // The final report carries the number of takes written in the take-number slot.
  if (progress) progress(total_frames, total_frames, takes.size());
  return takes;
}

// --- Session log ------------------------------------------------------------

std::array<std::uint8_t, kSessionLogBytes> session_log_bytes(std::uint32_t session_id, std::uint32_t channels,
                                                             std::uint32_t sample_rate,
                                                             const std::vector<TakeInfo>& takes,
                                                             const std::optional<std::string>& label) {
  // Layout: id at 0x000 and 0x00C, channels, rate, take count at 0x010, total frames at 0x018, one
  // 32-bit sample count per take from 0x01C, and the name at 0x610. 256 entries end at 0x41C,
  // before the name.
  std::array<std::uint8_t, kSessionLogBytes> b{};
  put32(&b[0x000], session_id);
  put32(&b[0x004], channels);
  put32(&b[0x008], sample_rate);
  put32(&b[0x00C], session_id);
  put32(&b[0x010], static_cast<std::uint32_t>(takes.size()));
  std::uint64_t samples = 0;
  for (std::size_t i = 0; i < takes.size() && i < kSessionLogMaxTakes; ++i) {
    // The entry counts samples of all channels together. Example: 4,294,901,760 data bytes give
    // 1,073,725,440, which divided by 32 channels is 33,553,920 frames.
    std::uint32_t entry = static_cast<std::uint32_t>(takes[i].data_bytes / 4);
    put32(&b[0x01C + 4 * i], entry);
    samples += entry;
  }
  put32(&b[0x018], static_cast<std::uint32_t>(channels ? samples / channels : 0));
  auto name = sanitize_session_name(label);
  std::memcpy(&b[0x610], name.data(), name.size());
  return b;
}

void write_session_log(const fs::path& folder, std::uint32_t session_id, std::uint32_t channels,
                       std::uint32_t sample_rate, const std::vector<TakeInfo>& takes,
                       const std::optional<std::string>& label) {
  // Checked before the file is created, so a refused session leaves no empty log behind.
  if (takes.size() > kSessionLogMaxTakes)
    throw Failure(
        fmt::format("session has {} takes, exceeds SE_LOG capacity of {}", takes.size(), kSessionLogMaxTakes));
  auto block = session_log_bytes(session_id, channels, sample_rate, takes, label);
  OutFile out;
  out.create(folder / "SE_LOG.BIN");
  out.write(block.data(), block.size());
  out.close();
}

}  // namespace stemcard::sd_session
