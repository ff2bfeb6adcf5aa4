/*
 * Reads a WAV file's header and samples to find the largest absolute sample value per bin, and
 * keeps those values in a small cache file beside the WAV. compute_peaks walks the RIFF chunks
 * through one Reader, skips to the first frame of the requested bins, then reads fixed-size blocks
 * and hands each to fold, which picks its sample decoder by width and channel count at compile
 * time. Bins split the frame count into total_bins equal shares, and only bins from_bin up to
 * to_bin are kept, so a caller can ask for a slice of a long waveform. try_load_cached_peaks and
 * save_peaks_cache share one layout: a little-endian 32-bit count followed by that many
 * little-endian 32-bit floats.
 */
#include "audio_engine/peaks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "settings/safe_file.h"
#include "util/fs.h"
#include "util/le.h"
#include "util/os_error.h"
#include "util/wav_chunks.h"

namespace stemcard {
namespace {

// Size of the read buffer; a request at least this large that arrives while the buffer is empty
// goes straight into the destination instead of through the buffer.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Upper bound on frames per block; with 4-byte stereo 16-bit frames, 16384 frames make a 64 KiB
// block.
constexpr std::size_t kBlockFrames = 16384;
// A block never takes more than this, whatever frame size a header claims.
constexpr std::size_t kMaxBlockBytes = 4 * 1024 * 1024;
// Refusing larger frames is what keeps a one-frame block within the bound.
static_assert(wav::kMaxFrameBytes <= kMaxBlockBytes);

// Saturating conversion: NaN, zero and negatives give 0, and anything at or above 2^64 gives the
// largest uint64 instead of an out-of-range cast; 2.5 gives 2.
std::uint64_t sat_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Sequential reads through one 64 KiB buffer; skips seek.
class Reader {
 public:
  // The descriptor is only stored, never closed here; the buffer starts empty (pos_ == len_ == 0),
  // so the first read either fills it or reads directly.
  explicit Reader(int fd) : fd_(fd), buf_(kReadBuffer) {}

  // False at the end of the file before n bytes; a system failure throws.
  bool read(unsigned char* dst, std::size_t n) {
    // Each pass copies what the buffer holds; once it is drained, a remainder of at least a whole
    // buffer is read directly, otherwise the buffer is refilled.
    while (n > 0) {
      if (pos_ == len_) {
        if (n >= buf_.size()) return read_direct(dst, n);
        if (!fill()) return false;
      }
      std::size_t k = std::min(n, len_ - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }
  void read_or_fail(unsigned char* dst, std::size_t n) {
    if (!read(dst, n)) throw PeaksError("failed to fill whole buffer");
  }
  void skip(std::uint64_t n) {
    // Bytes still buffered are consumed first and only the rest is passed to lseek, which leaves
    // pos_ == len_ so the next read refills from the new file position.
    std::uint64_t in_buf = std::min<std::uint64_t>(n, len_ - pos_);
    pos_ += static_cast<std::size_t>(in_buf);
    n -= in_buf;
    if (n == 0) return;
    // A remainder beyond off_t's range fails with EINVAL's text rather than being cast to a
    // negative offset.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0)
      throw PeaksError(n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? os_error_text(EINVAL)
                                                                                        : last_os_error());
  }

 private:
  // Refills from the descriptor, retrying on EINTR; at end of file it returns false with the
  // buffer left empty.
  bool fill() {
    pos_ = len_ = 0;
    for (;;) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw PeaksError(last_os_error());
      len_ = static_cast<std::size_t>(r);
      return r > 0;
    }
  }
  // Loops because read may return fewer bytes than asked; end of file before n bytes returns false
  // with dst only partly written.
  bool read_direct(unsigned char* dst, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, dst, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw PeaksError(last_os_error());
      if (r == 0) return false;
      dst += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
  std::vector<unsigned char> buf_;
  // pos_ is the next unread byte in buf_ and len_ the number of bytes filled; the two are equal
  // when the buffer is empty.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Absolute sample value on a 0..1 scale, decoded little-endian: 4 bytes as a raw float, 3 and 2
// bytes as signed integers divided by 2^23 and 2^15; any other width reads as 0.
template <int Bytes>
inline float sample_abs(const unsigned char* p) {
  if constexpr (Bytes == 4) {
    float f;
    std::memcpy(&f, p, 4);
    return std::fabs(f);
  } else if constexpr (Bytes == 3) {
    std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                      (static_cast<std::uint32_t>(p[2]) << 16);
    // Shifting the 24-bit value to the top and back arithmetically sign-extends it: bytes 00 00 80
    // give -8388608, which scales to -1.0 and returns 1.0.
    return std::fabs(static_cast<float>(static_cast<std::int32_t>(u << 8) >> 8) * (1.0f / 8388608.0f));
  } else if constexpr (Bytes == 2) {
    return std::fabs(static_cast<float>(static_cast<std::int16_t>(le::u16(p))) * (1.0f / 32768.0f));
  } else {
    return 0.0f;
  }
}

// Ch > 0 fixes the channel count at compile time; Ch == 0 uses the runtime channels argument
// instead.
template <int Bytes, int Ch>
inline float frame_peak(const unsigned char* f, std::size_t channels) {
  const std::size_t n = Ch > 0 ? static_cast<std::size_t>(Ch) : channels;
  float peak = 0.0f;
  for (std::size_t c = 0; c < n; ++c) {
    float a = sample_abs<Bytes>(f + c * static_cast<std::size_t>(Bytes));
    peak = a > peak ? a : peak;  // a NaN never compares greater
  }
  return peak;
}

// Folds `n` frames starting at frame index `first` into the answer. Frames are taken a bin
// at a time: the bin of a frame is worked out only at the bin's edges, with the same
// expression as for every frame, so the result is that of the frame-by-frame walk.
template <int Bytes, int Ch>
void fold(const unsigned char* block, std::size_t n, std::uint64_t first, std::size_t channels, std::size_t frame_bytes,
          double fpb, std::uint64_t total_bins, std::uint64_t from_bin, std::vector<float>& out) {
  const std::uint64_t k = out.size();
  // bin_of is floor(f / fpb), with the last bin taking any overshoot; with 10 frames in 4 bins
  // (fpb 2.5), frame 5 is bin 2 and frame 9 is bin 3.
  auto bin_of = [&](std::uint64_t f) { return std::min(total_bins - 1, sat_u64(static_cast<double>(f) / fpb)); };
  const std::uint64_t end = first + n;
  for (std::uint64_t f = first; f < end;) {
    const std::uint64_t bin = bin_of(f);
    std::uint64_t stop = end;
    // The last bin runs to the block's end, so only earlier bins need an edge search.
    if (bin < total_bins - 1) {
      // First frame of a later bin: an estimate, then corrected against bin_of itself.
      std::uint64_t g = std::max(f + 1, sat_u64(std::ceil(static_cast<double>(bin + 1) * fpb)));
      while (g > f + 1 && bin_of(g - 1) > bin) --g;
      while (g < end && bin_of(g) <= bin) ++g;
      // stop is the next bin's first frame or the block end: for bin 0 with fpb 2.5 the estimate
      // ceil(2.5) = 3 passes both checks (bin_of(2) is 0, bin_of(3) is 1), so frames 0 to 2 fold
      // together.
      stop = std::min(g, end);
    }
    // Frames of bins before from_bin go to slot 0 and bins past the range to the last slot, so no
    // index outside out is formed.
    const std::uint64_t slot = bin < from_bin ? 0 : std::min(k - 1, bin - from_bin);
    // The slot's running maximum carries across blocks, because out starts at 0 and one bin may
    // span two blocks.
    float m = out[slot];
    const unsigned char* p = block + (f - first) * frame_bytes;
    for (std::uint64_t i = f; i < stop; ++i, p += frame_bytes) {
      float peak = frame_peak<Bytes, Ch>(p, channels);
      m = peak > m ? peak : m;
    }
    out[slot] = m;
    f = stop;
  }
}

// A single channel gets its own instantiation with a fixed one-sample loop; every other count uses
// the runtime channel loop.
template <int Bytes>
void fold_width(const unsigned char* block, std::size_t n, std::uint64_t first, std::size_t channels,
                std::size_t frame_bytes, double fpb, std::uint64_t total_bins, std::uint64_t from_bin,
                std::vector<float>& out) {
  if (channels == 1)
    fold<Bytes, 1>(block, n, first, channels, frame_bytes, fpb, total_bins, from_bin, out);
  else
    fold<Bytes, 0>(block, n, first, channels, frame_bytes, fpb, total_bins, from_bin, out);
}

// True only when a non-leading dot is followed by exactly three characters equal to wav in any
// ASCII case: Take.WAV passes, .wav and a.wave do not.
bool is_wav_name(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c | 0x20);
  return ext == "wav";
}

}  // namespace

std::vector<float> compute_peaks(const std::filesystem::path& path, std::uint64_t total_bins, std::uint64_t from_bin,
                                 std::uint64_t to_bin) {
  // An empty or reversed range, or zero bins, answers an empty vector without opening the file.
  if (from_bin >= to_bin || total_bins == 0) return {};
  // Both limits matter: out is sized by the slice width and fpb is derived from the total.
  if (total_bins > kMaxPeakBins || to_bin - from_bin > kMaxPeakBins)
    throw PeaksError(fmt::format("Too many peak bins requested: at most {} can be computed", kMaxPeakBins));
  const std::uint64_t k = to_bin - from_bin;

  files::RegularFile file = files::open_regular(path);
  // An empty descriptor with no error code means the path opened but was not a regular file.
  if (!file.fd) throw PeaksError(file.error ? os_error_text(file.error) : "Not a regular file");
  Reader r(file.fd.get());
  unsigned char id[4];
  unsigned char word[4];
  if (!r.read(id, 4) || std::memcmp(id, "RIFF", 4) != 0) throw PeaksError("Not a RIFF file");
  // The RIFF size word is read and ignored; the chunk walk below finds the data instead.
  r.read_or_fail(word, 4);
  if (!r.read(id, 4) || std::memcmp(id, "WAVE", 4) != 0) throw PeaksError("Not a WAVE file");

  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t data_size = 0;
  // Chunks are walked in file order and the data chunk ends the walk with the reader on its first
  // sample, so a fmt chunk placed after data is never read and channels and bits stay 0.
  for (;;) {
    if (!r.read(id, 4)) throw PeaksError("data chunk not found");
    r.read_or_fail(word, 4);
    std::uint32_t size = le::u32(word);
    // RIFF pads odd-sized chunks to even length, so a 17-byte chunk occupies 18 bytes.
    std::uint64_t padded = static_cast<std::uint64_t>(size) + (size % 2);
    if (std::memcmp(id, "fmt ", 4) == 0) {
      unsigned char fmt_bytes[16];
      r.read_or_fail(fmt_bytes, 16);
      // Channel count and bits per sample sit at offsets 2 and 14 of the fmt body; bytes past the
      // first 16 are skipped.
      channels = le::u16(fmt_bytes + 2);
      bits = le::u16(fmt_bytes + 14);
      if (size >= 17) r.skip(padded - 16);
    } else if (std::memcmp(id, "data", 4) == 0) {
      data_size = size;
      break;
    } else {
      r.skip(padded);
    }
  }

  // A header claiming zero channels is read as mono.
  const std::size_t channels_used = std::max<std::size_t>(1, channels);
  if (!wav::frame_fits(static_cast<std::uint16_t>(channels_used), bits))
    throw PeaksError(fmt::format("Unsupported WAV format: {} channels of {} bits", channels, bits));
  std::vector<float> out(static_cast<std::size_t>(k), 0.0f);
  const std::size_t bytes = bits / 8;
  const std::size_t frame_bytes = channels_used * bytes;
  // Fewer than 8 bits, or a data chunk shorter than one frame, answers all-zero peaks.
  if (bits < 8 || data_size < frame_bytes) return out;

  const std::uint32_t frames = data_size / static_cast<std::uint32_t>(frame_bytes);
  // fpb (frames per bin) is fractional: 10 frames in 4 bins give 2.5.
  const double fpb = static_cast<double>(frames) / static_cast<double>(total_bins);
  // With fpb 2.5, bins 1 to 3 cover frames 2 to 6, and frame 2, which bin_of puts in bin 0, is
  // folded into slot 0.
  const std::uint64_t first = sat_u64(static_cast<double>(from_bin) * fpb);
  const std::uint64_t last = std::min<std::uint64_t>(frames, sat_u64(static_cast<double>(to_bin) * fpb));
  if (first >= last) return out;
  r.skip(first * frame_bytes);

  // At most 16384 frames and 4 MiB per block, but never less than one frame: 4-byte frames give
  // 16384, 1 MiB frames give 4.
  const std::size_t block_frames = std::clamp<std::size_t>(kMaxBlockBytes / frame_bytes, 1, kBlockFrames);
  std::vector<unsigned char> block(block_frames * frame_bytes);
  for (std::uint64_t f = first; f < last;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, last - f));
    // A data chunk that claims more bytes than the file holds fails here with the short-read text.
    r.read_or_fail(block.data(), n * frame_bytes);
    switch (bytes) {
      case 2: fold_width<2>(block.data(), n, f, channels_used, frame_bytes, fpb, total_bins, from_bin, out); break;
      case 3: fold_width<3>(block.data(), n, f, channels_used, frame_bytes, fpb, total_bins, from_bin, out); break;
      case 4: fold_width<4>(block.data(), n, f, channels_used, frame_bytes, fpb, total_bins, from_bin, out); break;
      default: break;  // other widths stay 0
    }
    f += n;
  }
  return out;
}

// song.wav gives song.peaks; a name with no dot or only a leading one, such as .hidden, gets
// .peaks appended instead.
std::filesystem::path peaks_cache_path(const std::filesystem::path& wav) {
  std::string name = wav.filename().string();
  auto dot = name.rfind('.');
  std::filesystem::path out = wav;
  if (name.empty() || dot == std::string::npos || dot == 0) return out += ".peaks";
  return out.replace_filename(name.substr(0, dot) + ".peaks");
}

std::vector<float> try_load_cached_peaks(const std::filesystem::path& wav, std::uint64_t num_bins) {
  std::filesystem::path cache = peaks_cache_path(wav);
  struct stat ws{};
  // Without the WAV's own timestamp there is nothing to compare against, so no cache is used.
  if (::stat(wav.c_str(), &ws) != 0) return {};
  // A FIFO, device or folder where the cache belongs is no cache, and is never opened in a
  // way that waits.
  files::RegularFile file = files::open_regular(cache);
  if (!file.fd) return {};
  const struct stat& cs = file.st;
  // Compared in seconds, then nanoseconds: a cache older than the WAV is stale, while an equal
  // time counts as current.
  if (cs.st_mtim.tv_sec < ws.st_mtim.tv_sec ||
      (cs.st_mtim.tv_sec == ws.st_mtim.tv_sec && cs.st_mtim.tv_nsec < ws.st_mtim.tv_nsec))
    return {};
  try {
    Reader r(file.fd.get());
    unsigned char word[4];
    // The stored count must equal num_bins exactly; being 32-bit, it never matches a request above
    // 2^32 - 1.
    if (!r.read(word, 4) || le::u32(word) != num_bins) return {};
    // Grows with what the file really holds, never with what the caller asks for.
    std::vector<float> out;
    for (std::uint64_t i = 0; i < num_bins; ++i) {
      // A file shorter than its count claims answers empty rather than a partial list.
      if (!r.read(word, 4)) return {};
      float v;
      std::uint32_t u = le::u32(word);
      // Values are copied bit for bit, so NaN and infinities come back exactly as they were saved.
      std::memcpy(&v, &u, 4);
      out.push_back(v);
    }
    return out;
  } catch (const PeaksError&) {
    return {};
  }
}

void save_peaks_cache(const std::filesystem::path& wav, const std::vector<float>& peaks) {
  struct stat st{};
  // stat follows links, so the .wav name and the regular-file test apply to what the path finally
  // names.
  if (!is_wav_name(wav) || ::stat(wav.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw PeaksError(fmt::format("A peaks cache is written only beside an existing .wav file: {}", wav.string()));
  std::filesystem::path cache = peaks_cache_path(wav);
  // A link there is refused as it always was; the rename below would only replace it.
  struct stat cs{};
  if (::lstat(cache.c_str(), &cs) == 0 && S_ISLNK(cs.st_mode)) throw PeaksError(os_error_text(ELOOP));
  // 4 bytes of count plus 4 per value: 3 peaks make 16 bytes, each float stored as its bits in
  // little-endian order.
  std::string bytes(4 + 4 * peaks.size(), '\0');
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, static_cast<std::uint32_t>(peaks.size()));
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    std::uint32_t u;
    std::memcpy(&u, &peaks[i], 4);
    put(4 + 4 * i, u);
  }
  // Written whole under a temporary name and renamed into place: whatever stood at the cache
  // path (a FIFO, a hard link to another file) is replaced, never opened or truncated.
  try {
    safe_file::write_file_atomic(cache, bytes, safe_file::AtLink::Replace);
  } catch (const safe_file::FileError& e) {
    // The file layer's failure surfaces as PeaksError with the same text.
    throw PeaksError(e.what());
  }
}

}  // namespace stemcard
