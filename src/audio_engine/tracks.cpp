/*
 * Lists a folder's WAV files, memory-maps each one and parses enough of its RIFF header to
 * describe it, then hands the set to the audio engine. load_mixer_tracks filters names with
 * wav_file_filter, opens each through open_track_source, which records the format fields and where
 * the data chunk lies in the mapping, and derives a duration from those fields. Files that fail to
 * open or parse are logged and skipped; the rest are stored in the engine under its mutex and then
 * sent in a load command.
 */
#include "audio_engine/tracks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "troubleshoot/log.h"
#include "util/le.h"
#include "util/os_error.h"

namespace stemcard {
namespace {

// The text after the last "." of the file name; a name whose only dot leads has none.
std::string extension_of(const std::string& name) {
  // a.tar.wav gives wav.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The name without its last extension; a name with no dot, or only a leading one, is returned
// whole.
std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Folds case by setting bit 0x20 on both sides; the lengths must match first.
bool iequals_ascii(const std::string& a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

Json mixer_track_info_to_json(const MixerTrackInfo& t) {
  Json j = Json::object();
  j["name"] = t.name;
  j["file_path"] = t.file_path;
  j["duration_seconds"] = json_f64(t.duration_seconds);
  return j;
}

bool wav_file_filter(const std::filesystem::path& path) {
  struct stat st{};
  // stat follows links, so a link to a regular .wav file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return iequals_ascii(extension_of(path.filename().string()), "wav");
}

std::shared_ptr<const audio::TrackSource> open_track_source(const std::filesystem::path& path) {
  const std::string shown = lossy_utf8(path.string());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("open {}: {}", shown, last_os_error()));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    std::string e = last_os_error();
    ::close(fd);
    throw std::runtime_error(fmt::format("mmap {}: {}", shown, e));
  }
  auto src = std::make_shared<audio::TrackSource>();
  // An empty file is not mapped; the size check below refuses it before any byte is read.
  auto len = static_cast<std::size_t>(st.st_size);
  if (len > 0) {
    void* m = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      std::string e = last_os_error();
      ::close(fd);
      throw std::runtime_error(fmt::format("mmap {}: {}", shown, e));
    }
    src->mapping = static_cast<const unsigned char*>(m);
    src->mapping_len = len;
  }
  ::close(fd);

  const unsigned char* b = src->mapping;
  // 44 bytes is the 12-byte RIFF header plus a 24-byte fmt chunk and an 8-byte data chunk header.
  if (len < 44) throw std::runtime_error("File too small for WAV header");
  if (std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
    throw std::runtime_error("Not a RIFF/WAVE file");
  bool have_data = false;
  // The walk begins after the 12-byte RIFF header and stops once fewer than 8 bytes remain for a
  // chunk header.
  for (std::size_t off = 12; len - off >= 8;) {
    const unsigned char* c = b + off;
    std::uint64_t size = le::u32(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      // Every field read lies within the first 24 bytes: channels at body offset 2, sample rate at
      // 4, bits at 14.
      if (len - off < 24) throw std::runtime_error("fmt chunk truncated");
      src->channels = le::u16(c + 10);
      src->sample_rate = le::u32(c + 12);
      src->bits_per_sample = le::u16(c + 22);
    } else if (std::memcmp(c, "data", 4) == 0) {
      src->data_offset = off + 8;
      // The data length is clamped to the bytes the file actually holds after the chunk header.
      src->data_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, len - off - 8));
      have_data = true;
      break;
    }
    // Odd sizes are padded to even; the 64-bit sum cannot wrap, and an offset at or past the end
    // stops the walk.
    std::uint64_t next = off + 8 + size + (size % 2);
    if (next >= len) break;
    off = static_cast<std::size_t>(next);
  }
  if (!have_data || src->sample_rate == 0) throw std::runtime_error("Could not parse WAV header");
  return src;
}

double track_duration_seconds(const audio::TrackSource& s) {
  // 16-bit stereo at 44100 Hz with 176400 data bytes is 44100 frames, 1.0 second; a trailing
  // partial frame is dropped, and a zero frame size or rate gives 0.
  std::size_t frame = static_cast<std::size_t>(s.bits_per_sample / 8) * s.channels;
  if (frame == 0 || s.sample_rate == 0) return 0.0;
  return static_cast<double>(s.data_len / frame) / static_cast<double>(s.sample_rate);
}

std::vector<MixerTrackInfo> load_mixer_tracks(const std::filesystem::path& folder, AudioEngine& engine) {
  ensure_output_started(engine);
  DIR* d = ::opendir(folder.c_str());
  if (!d) throw std::runtime_error(last_os_error());
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  // Within one folder, path order is the byte order of the names.
  std::sort(names.begin(), names.end());

  std::vector<MixerTrackInfo> infos;
  auto tracks = std::make_unique<audio::TrackList>();
  for (const std::string& n : names) {
    std::filesystem::path p = folder / n;
    // Entries that are not regular .wav files are passed over silently; only open and parse
    // failures are logged.
    if (!wav_file_filter(p)) continue;
    try {
      auto src = open_track_source(p);
      infos.push_back(MixerTrackInfo{lossy_utf8(stem_of(n)), lossy_utf8(p.string()), track_duration_seconds(*src)});
      // infos and tracks grow together, so each info describes the track at the same index.
      tracks->push_back(std::move(src));
    } catch (const std::runtime_error& e) {
      LOG_WARN("stemcard_lib::audio_engine", fmt::format("Skipping {}: {}", lossy_utf8(p.string()), e.what()));
    }
  }
  {
    // The engine's copy is replaced under its mutex before the load command is sent.
    std::lock_guard lock(engine.loaded_mutex);
    engine.loaded_tracks = *tracks;
  }
  send_audio_command(engine, audio::AudioCommand::load_tracks(tracks.release()));
  return infos;
}

}  // namespace stemcard
