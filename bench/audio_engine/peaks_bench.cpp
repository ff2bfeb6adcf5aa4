// Peaks of a 10-minute 48 kHz float mono WAV file (2048 bins, in the mixer page's eight
// ranges of 256) against `cat file > /dev/null` of the same file, both from a warm page
// cache. Usage: bench_peaks [folder for the 115 MB test file, default TMPDIR or /tmp]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_engine/peaks.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void put32(std::ofstream& o, std::uint32_t v) {
  char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
  o.write(b, 4);
}

void write_wav(const fs::path& p, std::uint32_t frames) {
  std::ofstream o(p, std::ios::binary);
  std::uint32_t data = frames * 4;
  o.write("RIFF", 4);
  put32(o, 36 + data);
  o.write("WAVEfmt ", 8);
  put32(o, 16);
  put32(o, 3 | (1u << 16));  // float, mono
  put32(o, 48000);
  put32(o, 48000 * 4);
  put32(o, 4 | (32u << 16));
  o.write("data", 4);
  put32(o, data);
  std::vector<float> block(48000);
  for (std::uint32_t done = 0; done < frames; done += 48000) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(((done + i) % 977) / 977.0 - 0.5);
    o.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min<std::uint32_t>(48000, frames - done) * 4));
  }
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  fs::path wav = dir / ("stemcard-peaks-bench-" + std::to_string(::getpid()) + ".wav");
  write_wav(wav, 48000u * 600);
  double mb = static_cast<double>(fs::file_size(wav)) / 1e6;
  std::string cat = "cat '" + wav.string() + "' > /dev/null";
  if (std::system(cat.c_str()) != 0) return 1;  // warm the page cache

  double best_cat = 1e9, best_peaks = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    if (std::system(cat.c_str()) != 0) return 1;
    best_cat = std::min(best_cat, seconds_since(t));
    t = Clock::now();
    for (std::uint64_t a = 0; a < 2048; a += 256) stemcard::compute_peaks(wav, 2048, a, a + 256);
    best_peaks = std::min(best_peaks, seconds_since(t));
  }
  fs::remove(wav);
  std::printf("file: %.1f MB (10 min, 48 kHz, 32-bit float, mono)\n", mb);
  std::printf("cat > /dev/null: %.1f ms (%.0f MB/s)\n", best_cat * 1e3, mb / best_cat);
  std::printf("peaks, 2048 bins in 8 ranges: %.1f ms (%.0f MB/s)\n", best_peaks * 1e3, mb / best_peaks);
  std::printf("peaks / cat read rate: %.2f (goal >= 0.80)\n", best_cat / best_peaks);
  return 0;
}
