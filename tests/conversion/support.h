#pragma once
// Shared pieces of the conversion tests: a recording shell, generated card folders,
// fake ffmpeg programs and tone measurement.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/api.h"
#include "staging/volumes.h"
#include "support/fake_shell.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace convtest {

namespace fs = std::filesystem;
using stemcard::Json;

// A temporary folder removed at the end of the test.
struct TempDir : stemcard::testing::TempDir {
  TempDir() : stemcard::testing::TempDir("conv-test") {}
};

// Records every event; `on_event` runs on the emitting thread before the event is stored.
class RecordingShell : public stemcard::testing::FakeShell {
 public:
  explicit RecordingShell(fs::path resource_dir) { resources = std::move(resource_dir); }

  // Payloads of conversion_event.
  std::vector<Json> payloads() const { return payloads_of("conversion_event"); }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (auto& p : payloads())
      if (p["type"] == "log") out.push_back(p["message"].get<std::string>());
    return out;
  }
  // The terminal event, waiting for it up to `timeout`.
  std::optional<Json> wait_terminal(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return wait_for(
        "conversion_event",
        [](const Json& p) { return p["type"] == "complete" || p["type"] == "error" || p["type"] == "stopped"; },
        timeout);
  }
};

// Mount list and free space as a test wants them.
class FakeVolumes : public stemcard::VolumeSource {
 public:
  std::vector<stemcard::MountedVolume> volumes{{"/", false, false}};
  std::uint64_t free = 1ull << 40;
  // Free space by path prefix (longest match wins); `free` elsewhere.
  std::vector<std::pair<std::string, std::uint64_t>> free_under;
  std::vector<stemcard::MountedVolume> list_mounted_volumes() override { return volumes; }
  stemcard::FreeSpace free_space(const fs::path& p) override {
    std::uint64_t f = free;
    std::size_t best = 0;
    for (auto& [prefix, bytes] : free_under)
      if (p.string().rfind(prefix, 0) == 0 && prefix.size() > best) {
        best = prefix.size();
        f = bytes;
      }
    return {f, {}};
  }
};

inline int run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (auto& a : argv) {
    std::string q = "'";
    for (char c : a) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  cmd += ">/dev/null 2>&1 </dev/null";
  return std::system(cmd.c_str());
}

// Frequency of channel `ch` (from 0) of a generated card file.
inline double tone_hz(std::size_t ch) { return 300.0 + 150.0 * static_cast<double>(ch); }

// A card take: `channels` channels of 32-bit PCM at 48 kHz (or as given), channel c a sine at tone_hz(c).
inline void make_card_file(const fs::path& path, std::size_t channels, double seconds, int rate = 48000,
                           const char* codec = "pcm_s32le") {
  std::string expr;
  for (std::size_t c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += fmt::format("0.5*sin(2*PI*{}*t)", tone_hz(c));
  }
  int rc = run({"ffmpeg", "-hide_banner", "-y", "-f", "lavfi", "-i",
                fmt::format("aevalsrc={}:s={}:d={}", expr, rate, seconds), "-c:a", codec, "-f", "wav",
                path.string()});
  if (rc != 0) throw std::runtime_error("ffmpeg could not generate " + path.string());
}

struct MonoWav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t format = 0;  // 3: float
  std::uint16_t bits = 0;
  std::vector<float> samples;
};

inline std::optional<MonoWav> read_float_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char h[12];
  if (!in.read(h, 12) || std::memcmp(h, "RIFF", 4) || std::memcmp(h + 8, "WAVE", 4)) return std::nullopt;
  MonoWav w;
  for (;;) {
    char ch[8];
    if (!in.read(ch, 8)) return std::nullopt;
    std::uint32_t size;
    std::memcpy(&size, ch + 4, 4);
    if (!std::memcmp(ch, "fmt ", 4)) {
      std::vector<char> b(size);
      in.read(b.data(), size);
      std::memcpy(&w.format, b.data(), 2);
      std::memcpy(&w.channels, b.data() + 2, 2);
      std::memcpy(&w.rate, b.data() + 4, 4);
      std::memcpy(&w.bits, b.data() + 14, 2);
      if (w.format == 0xFFFE && size >= 26) std::memcpy(&w.format, b.data() + 24, 2);
    } else if (!std::memcmp(ch, "data", 4)) {
      w.samples.resize(size / 4);
      in.read(reinterpret_cast<char*>(w.samples.data()), static_cast<std::streamsize>(w.samples.size() * 4));
      return w;
    } else {
      in.seekg(size + (size & 1), std::ios::cur);
    }
  }
}

// Goertzel power of one frequency, normalised by the signal's energy: near 1 for a pure tone.
inline double tone_share(const std::vector<float>& s, std::uint32_t rate, double hz, std::size_t from,
                         std::size_t count) {
  double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = from; i < from + count && i < s.size(); ++i) {
    double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(s[i]) * s[i];
  }
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  if (energy <= 0) return 0;
  return 2.0 * power / (energy * static_cast<double>(count));
}

// Writes an executable script.
using stemcard::testing::write_script;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Processes whose parent is this one (running or not yet reaped).
inline std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
      out.push_back(std::stoi(name));
  }
  return out;
}

// Regular files and folders directly in `dir` (names).
using stemcard::testing::entries;

}  // namespace convtest
