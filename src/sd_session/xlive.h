#pragma once
// The X-LIVE card session layout: session id and folder, take files with their
// 32 KiB header, and the 2048-byte session log "SE_LOG.BIN". All numbers are
// little-endian.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace stemcard::sd_session {

// A failure of the session writers or the job; the text is shown to the user.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kTakeHeaderBytes = 32768;
// Largest data chunk of one take (whole frames are kept below it).
inline constexpr std::uint64_t kTakeDataLimit = 0xFFFF0000ull;
inline constexpr std::size_t kSessionLogBytes = 2048;
inline constexpr std::size_t kSessionLogMaxTakes = 256;
inline constexpr std::uint64_t kProgressFrames = 262144;
// Filled and written while it is still in the processor's cache: the copy into the
// page cache then reads hot memory, as a plain file copy does.
inline constexpr std::size_t kWriteBufferBytes = 256 * 1024;
// Per source. Reads of this size keep the system-call count of interleaving 32 files
// at that of one sequential copy; 32 sources hold 4 MiB whatever the session's length.
inline constexpr std::size_t kReadBufferBytes = 128 * 1024;

struct LocalDateTime {
  int year = 1980;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Packs a date-time like a FAT directory time stamp.
std::uint32_t fat_timestamp(const LocalDateTime& t);
LocalDateTime local_now();

// "{:08X}"
std::string hex8(std::uint64_t v);
// "{:08X}.WAV"
std::string take_file_name(std::uint64_t number);

struct SessionFolder {
  std::uint32_t id = 0;
  std::filesystem::path path;
};

// Creates the output folder when missing, then reserves the session folder by
// creating it exclusively: the first id is `first_id`, and a name already taken
// by anything (folder, file, link) moves on to the next value. Throws Failure
// with the system's error text when the folder cannot be created.
SessionFolder reserve_session_folder(const std::filesystem::path& output_dir, std::uint32_t first_id);

// 16 bytes: the label's printable ASCII characters (32..126), the first 16 of
// them, zero-padded. No label gives 16 zero bytes.
std::array<std::uint8_t, 16> sanitize_session_name(const std::optional<std::string>& label);

// Whether a take header can describe this format: a non-zero rate whose byte rate
// (rate × channels × 4) fits 32 bits.
bool byte_rate_fits(std::uint32_t sample_rate, std::uint32_t channels);

// Frames that fit one take's data limit.
inline std::uint64_t frames_per_take(std::uint32_t channels, std::uint64_t data_limit = kTakeDataLimit) {
  return data_limit / (static_cast<std::uint64_t>(channels) * 4);
}
// Data bytes of each take of a session of `total_frames` (at least one take).
std::vector<std::uint64_t> plan_take_sizes(std::uint64_t total_frames, std::uint32_t channels,
                                           std::uint64_t data_limit = kTakeDataLimit);

// Fills the 32,768-byte take header.
void fill_take_header(std::uint8_t* out, std::uint32_t channels, std::uint32_t sample_rate,
                      std::uint32_t data_bytes);

struct TakeInfo {
  std::string file_name;
  std::uint64_t number = 0;
  std::uint64_t data_bytes = 0;
};

// Streams 32-bit samples of one normalised channel file from a small buffer.
class SampleReader {
 public:
  // Takes ownership of fd, positioned at the first sample.
  SampleReader(int fd, std::uint64_t samples, std::size_t buffer_bytes = kReadBufferBytes);
  ~SampleReader();
  SampleReader(const SampleReader&) = delete;
  SampleReader& operator=(const SampleReader&) = delete;

  // Opens the file and seeks to `data_offset`; throws Failure with the system's text.
  static std::unique_ptr<SampleReader> open(const std::filesystem::path& path, std::uint64_t data_offset,
                                            std::uint64_t samples, std::size_t buffer_bytes = kReadBufferBytes);

  // Copies up to n samples to out, out + stride, ...; answers how many. An early end
  // of the file leaves the reader without samples (silent from then on); so does a read
  // error, which is also kept in error().
  std::size_t take(std::uint8_t* out, std::size_t stride, std::size_t n);
  // errno of a failed read, 0 when none.
  int error() const { return error_; }

  // Whole samples ready in the buffer, refilling when it is empty; 0 at the end.
  std::size_t ready();
  const std::uint8_t* data() const { return buf_.data() + pos_; }
  // Consumes n of the ready samples.
  void advance(std::size_t n) {
    pos_ += n * 4;
    left_ -= n;
  }

 private:
  bool refill();
  int fd_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  int error_ = 0;
};

// One channel of the session: no reader means a silent channel.
struct ChannelSource {
  std::unique_ptr<SampleReader> reader;
};

// (frames written so far over the session, total frames, take number)
using TakeProgressFn = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>;

// Writes the takes into `folder` (created with its parents). Throws Failure
// ("Cancelled" on stop, the system's error text otherwise; a source that cannot be read
// fails the take instead of being written as silence). Leaves what it wrote.
std::vector<TakeInfo> write_xlive_takes(const std::filesystem::path& folder, std::vector<ChannelSource>& sources,
                                        std::uint32_t channels, std::uint32_t sample_rate,
                                        std::uint64_t total_frames, const std::atomic<bool>& stop,
                                        const TakeProgressFn& progress,
                                        std::uint64_t data_limit = kTakeDataLimit,
                                        std::size_t write_buffer_bytes = kWriteBufferBytes);

// The 2048-byte session log block.
std::array<std::uint8_t, kSessionLogBytes> session_log_bytes(std::uint32_t session_id, std::uint32_t channels,
                                                             std::uint32_t sample_rate,
                                                             const std::vector<TakeInfo>& takes,
                                                             const std::optional<std::string>& label);

// Writes "SE_LOG.BIN" into `folder`. Throws Failure (more than 256 takes, or the
// system's error text).
void write_session_log(const std::filesystem::path& folder, std::uint32_t session_id, std::uint32_t channels,
                       std::uint32_t sample_rate, const std::vector<TakeInfo>& takes,
                       const std::optional<std::string>& label);

}  // namespace stemcard::sd_session
