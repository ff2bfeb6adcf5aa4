/*
 * Sorts a card folder's listing into recordings, empty recordings and skipped entries, and reads
 * WAV headers to derive frame counts and durations. scan_input_folder walks the directory with
 * readdir and filters each entry by name. It then checks the entry's size and its RIFF form
 * through wav::ChunkWalker, and finally sorts the two path lists. The probe functions build on
 * wav::probe_format, and wav_frames clamps the stated data size to the bytes the file really
 * holds. concat_list_line renders a path as one quoted line of a list file.
 */
#include "conversion/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/json.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/wav_chunks.h"

namespace fs = std::filesystem;

namespace stemcard {

namespace {

// An open failure counts as no header, so the caller records the file as skipped instead of
// failing the scan.
bool has_riff_wave_header(const fs::path& path) {
  files::UniqueFd fd = files::open_fd(path, O_RDONLY);
  if (!fd) return false;
  return wav::ChunkWalker(fd.get()).read_header() == wav::Form::Riff;
}

}  // namespace

std::string input_dir_error(const fs::path& folder, int err) {
  return fmt::format("Cannot access input directory '{}': {}", folder.string(), os_error_text(err));
}

CardScan scan_input_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw ScanError(input_dir_error(folder, errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  CardScan scan;
  for (;;) {
    // readdir returns null both at the end of the listing and on error; clearing errno first is
    // what tells the two apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) throw ScanError(os_error_text(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names that are not valid UTF-8 are dropped without a skipped entry.
    if (!is_valid_utf8(name)) continue;
    // The match is case-sensitive: "TAKE.WAV" passes, while "take.wav" is ignored.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".WAV") != 0) continue;
    fs::path path = folder / name;
    // The hidden check runs after the extension check, so only hidden names ending in .WAV are
    // reported as skipped.
    if (name[0] == '.') {
      scan.skipped.emplace_back(path, "system/hidden file");
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      scan.valid.push_back(path);
      continue;
    }
    if (st.st_size == 0) {
      scan.zero_byte.push_back(path);
      continue;
    }
    if (!has_riff_wave_header(path)) {
      scan.skipped.emplace_back(path, "invalid WAV header");
      continue;
    }
    scan.valid.push_back(path);
  }
  // Ordering by the native byte string makes the result independent of listing order; skipped
  // keeps readdir order.
  auto by_path = [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); };
  std::stable_sort(scan.valid.begin(), scan.valid.end(), by_path);
  std::stable_sort(scan.zero_byte.begin(), scan.zero_byte.end(), by_path);
  return scan;
}

std::optional<WavFormat> probe_wav_format(const fs::path& path) { return wav::probe_format(path); }

std::optional<double> probe_wav_duration(const fs::path& path) {
  auto f = probe_wav_format(path);
  if (!f) return std::nullopt;
  if (f->data_bytes == 0 || f->channels == 0 || f->sample_rate == 0 || f->bits_per_sample == 0) return std::nullopt;
  // Bytes per sample come from integer division, e.g. 24-bit stereo gives 3 * 2 = 6; 48000 Hz with
  // 576000 data bytes is 96000 frames, so 2.0 s.
  std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(f->bits_per_sample / 8) * f->channels;
  if (bytes_per_frame == 0) return std::nullopt;
  std::uint64_t frames = f->data_bytes / bytes_per_frame;
  return static_cast<double>(frames) / static_cast<double>(f->sample_rate);
}

std::optional<std::uint64_t> wav_frames(const WavFormat& f, std::uint64_t file_size) {
  const std::uint64_t block = static_cast<std::uint64_t>(f.bits_per_sample / 8) * f.channels;
  if (block == 0) return std::nullopt;
  // Example: data_offset 44 and a 1044-byte file leave 1000 bytes present; with 16-bit mono (block
  // 2) an unset size gives 500 frames, and a stated 600 gives 300.
  const std::uint64_t present = file_size > f.data_offset ? file_size - f.data_offset : 0;
  // A writer that never got to finish its header leaves the size 0 (or all ones); readers
  // then take the file to its end.
  const bool unset = f.data_bytes == 0 || f.data_bytes == 0xFFFFFFFFu;
  return (unset ? present : std::min(f.data_bytes, present)) / block;
}

std::optional<std::uint64_t> probe_wav_frames(const fs::path& path) {
  auto f = probe_wav_format(path);
  if (!f) return std::nullopt;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return wav_frames(*f, size);
}

std::optional<std::string> concat_list_line(const fs::path& path) {
  std::string text = lossy_utf8(path.native());
  if (text.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    // Each quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
    // it'\''s.
    if (c == '\'')
      escaped += "'\\''";
    else
      escaped += c;
  }
  return fmt::format("file '{}'\n", escaped);
}

}  // namespace stemcard
