#include "conversion/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "util/json.h"
#include "util/le.h"
#include "util/os_error.h"

namespace fs = std::filesystem;

namespace stemcard {

namespace {

// Reads exactly n bytes; false on a short read or error.
bool read_exact(std::ifstream& in, unsigned char* buf, std::size_t n) {
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

bool has_riff_wave_header(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  unsigned char h[12];
  if (!read_exact(in, h, 12)) return false;
  return std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0;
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
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) throw ScanError(os_error_text(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".WAV") != 0) continue;
    fs::path path = folder / name;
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
  auto by_path = [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); };
  std::stable_sort(scan.valid.begin(), scan.valid.end(), by_path);
  std::stable_sort(scan.zero_byte.begin(), scan.zero_byte.end(), by_path);
  return scan;
}

std::optional<WavFormat> probe_wav_format(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char h[12];
  if (!read_exact(in, h, 12)) return std::nullopt;
  // RF64 is what ffmpeg writes for tracks past the 4 GiB limit of a plain WAV header.
  const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
  if ((!rf64 && std::memcmp(h, "RIFF", 4) != 0) || std::memcmp(h + 8, "WAVE", 4) != 0) return std::nullopt;

  std::error_code ec;
  const std::uint64_t file_size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  // Reads the start of a chunk body (the fields sit in its first bytes) and steps over the
  // rest; a body that runs past the end of the file is a failed read. A damaged size field
  // must not make us allocate or read gigabytes.
  auto read_body = [&](std::uint32_t size, unsigned char* buf, std::size_t want) -> bool {
    std::streamoff at = in.tellg();
    if (at < 0 || static_cast<std::uint64_t>(at) + size > file_size) return false;
    std::size_t n = std::min<std::size_t>(size, want);
    if (n > 0 && !read_exact(in, buf, n)) return false;
    in.seekg(static_cast<std::streamoff>(size - n), std::ios::cur);
    return static_cast<bool>(in);
  };

  WavFormat f;
  std::optional<std::uint64_t> ds64_data;
  for (;;) {
    unsigned char ch[8];
    if (!read_exact(in, ch, 8)) return std::nullopt;
    std::uint32_t size = le::u32(ch + 4);
    if (std::memcmp(ch, "data", 4) == 0) {
      f.data_bytes = (rf64 && size == 0xFFFFFFFFu && ds64_data) ? *ds64_data : size;
      std::streamoff at = in.tellg();
      if (at < 0) return std::nullopt;
      f.data_offset = static_cast<std::uint64_t>(at);
      return f;
    }
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char body[16];
      if (!read_body(size, body, sizeof body)) return std::nullopt;
      if (size >= 16) {
        f.channels = le::u16(body + 2);
        f.sample_rate = le::u32(body + 4);
        f.bits_per_sample = le::u16(body + 14);
      }
      continue;
    }
    if (rf64 && std::memcmp(ch, "ds64", 4) == 0 && size >= 24) {
      unsigned char body[16];
      if (!read_body(size, body, sizeof body)) return std::nullopt;
      ds64_data = le::u64(body + 8);
      if (size % 2 == 1) in.seekg(1, std::ios::cur);
      continue;
    }
    std::streamoff skip = static_cast<std::streamoff>(size) + (size % 2);
    in.seekg(skip, std::ios::cur);
    if (!in) in.clear();  // a failed move is not an error of its own; the next read decides
  }
}

std::optional<double> probe_wav_duration(const fs::path& path) {
  auto f = probe_wav_format(path);
  if (!f) return std::nullopt;
  if (f->data_bytes == 0 || f->channels == 0 || f->sample_rate == 0 || f->bits_per_sample == 0) return std::nullopt;
  std::uint64_t bytes_per_frame = static_cast<std::uint64_t>(f->bits_per_sample / 8) * f->channels;
  if (bytes_per_frame == 0) return std::nullopt;
  std::uint64_t frames = f->data_bytes / bytes_per_frame;
  return static_cast<double>(frames) / static_cast<double>(f->sample_rate);
}

std::optional<std::uint64_t> wav_frames(const WavFormat& f, std::uint64_t file_size) {
  const std::uint64_t block = static_cast<std::uint64_t>(f.bits_per_sample / 8) * f.channels;
  if (block == 0) return std::nullopt;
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
    if (c == '\'')
      escaped += "'\\''";
    else
      escaped += c;
  }
  return fmt::format("file '{}'\n", escaped);
}

}  // namespace stemcard
