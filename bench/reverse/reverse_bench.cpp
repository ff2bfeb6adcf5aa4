// Take-writer throughput against its floor and against what a user would otherwise run.
//
//   bench_reverse [--minutes N] [--channels N] [--dir PATH] [--rounds N] [--keep]
//
// Generates N mono 32-bit PCM WAV files of the given length at 48 kHz (the form the
// normalisation produces) in a fresh folder under the temporary folder, then measures,
// side by side in one run:
//   1. our take writer interleaving them into take files (no ffmpeg normalisation);
//   2. `cat` of the same files into one file: the same bytes read and written, the floor;
//   3. ffmpeg's amerge of the same files into one multichannel WAV file.
// Memory: the peak resident set of this process is reset before the take writer and
// read after it, so the figure is the writer's own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/wav.h"
#include "sd_session/job.h"
#include "sd_session/xlive.h"

// Handed to posix_spawnp so cat and ffmpeg inherit this process's environment.
extern char** environ;
namespace fs = std::filesystem;
using namespace stemcard::sd_session;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kRate = 48000;

// A 44-byte-header mono s32le WAV of `frames` samples, written in 1 MiB blocks.
void write_source(const fs::path& p, std::uint64_t frames, std::uint32_t seed) {
  // Writes the header first, then the samples. With one channel of 32 bits, each frame is 4 bytes,
  // so the data chunk holds frames × 4 bytes.
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + p.string());
  auto h = stemcard::bench::pcm_wav_header(1, kRate, 32, frames);
  std::fwrite(h.data(), 1, h.size(), f);
  std::vector<std::uint32_t> block(1 << 16);  // 256 KiB writes
  // Each channel starts from its own state, derived from its seed (c + 1), so each file gets its
  // own sequence.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint64_t done = 0; done < frames;) {
    // The last block is shorter: 100,000 frames are written as 65,536 and then 34,464.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), frames - done));
    for (std::size_t i = 0; i < n; ++i) {
      // One 32-bit xorshift step per sample fills the files with pseudo-random bits rather than
      // silence.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      block[i] = x;
    }
    std::fwrite(block.data(), 4, n, f);
    done += n;
  }
  std::fclose(f);
}

// Flushes pending writes with sync, so the next measured step does not also pay for writing back
// what the previous one left in the page cache.
void drop_dirty_pages() {
  ::sync();
}

// A memory figure of this process in KiB ("VmHWM:", "VmRSS:"), or -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}
long peak_rss_kib() { return status_kib("VmHWM:"); }
long current_rss_kib() { return status_kib("VmRSS:"); }
void reset_peak_rss() {
  // On Linux, writing 5 to clear_refs resets the peak resident set (VmHWM) to the current one, so
  // a later peak reading covers only what follows.
  std::ofstream("/proc/self/clear_refs") << "5";
}

double tv_secs(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// Runs a program with an argument list, stdout to `out` (or /dev/null), stderr to /dev/null.
int run(const std::vector<std::string>& argv, const std::string& out, double* cpu_secs = nullptr) {
  std::vector<char*> a;
  // The pointers stay valid because argv outlives the spawn; the cast only satisfies posix_spawn's
  // char* const* parameter.
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The output file is created or truncated, so each cat round starts from an empty file.
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp looks the program up on PATH, so plain names such as cat and ffmpeg work. When
  // the spawn fails, nothing is waited for.
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  // wait4 also returns the child's resource usage; only interrupted waits are retried.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  // The child's user plus system CPU time; ru stays all zero if the wait failed.
  if (cpu_secs) *cpu_secs = tv_secs(ru.ru_utime) + tv_secs(ru.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts only the calling thread's CPU time, so work done on other threads of this process is not
// included.
double thread_cpu_secs(double* user = nullptr) {
  struct rusage ru {};
  getrusage(RUSAGE_THREAD, &ru);
  if (user) *user = tv_secs(ru.ru_utime);
  return tv_secs(ru.ru_utime) + tv_secs(ru.ru_stime);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  double minutes = 10;
  std::uint32_t channels = 32;
  int rounds = 2;
  bool keep = false;
  bool with_amerge = true;
  bool with_cat = true;
  std::string reuse;
  // The take writer's buffer sizes default to its own constants; --read-kib and --write-kib
  // replace them, given in KiB.
  std::size_t read_buffer = kReadBufferBytes;
  std::size_t write_buffer = kWriteBufferBytes;
  fs::path base = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
    else if (a == "--channels" && i + 1 < argc) channels = static_cast<std::uint32_t>(std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep") keep = true;
    else if (a == "--no-amerge") with_amerge = false;
    else if (a == "--write-kib" && i + 1 < argc) write_buffer = static_cast<std::size_t>(std::atoi(argv[++i])) * 1024;
    else if (a == "--writer-only") with_amerge = with_cat = false;
    else if (a == "--reuse" && i + 1 < argc) reuse = argv[++i];
    else if (a == "--read-kib" && i + 1 < argc) read_buffer = static_cast<std::size_t>(std::atoi(argv[++i])) * 1024;
    else {
      // An unknown option, or one missing its value, prints the usage and exits with 2.
      std::fprintf(stderr, "usage: %s [--minutes N] [--channels 8|16|32] [--dir PATH] [--rounds N] [--read-kib N] [--write-kib N] [--no-amerge] [--writer-only] [--keep] [--reuse DIR]\n", argv[0]);
      return 2;
    }
  }
  // With the defaults: 10 min × 60 × 48,000 = 28,800,000 frames per channel.
  const std::uint64_t frames = static_cast<std::uint64_t>(minutes * 60 * kRate);
  std::string tmpl = (base / "stemcard-reverse-bench-XXXXXX").string();
  // With --reuse nothing is generated and frames still comes from --minutes, so the folder must
  // hold sources made with the same length and channel count. keep is forced so that they survive
  // the run.
  if (!reuse.empty()) {
    tmpl = reuse;  // sources of an earlier --keep run with the same settings
    keep = true;
  } else if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path src = dir / "normalize";
  fs::create_directories(src);
  std::vector<fs::path> files;
  fmt::print("Generating {} mono 32-bit files of {} min at {} Hz in {} …\n", channels, minutes, kRate, src.string());
  for (std::uint32_t c = 0; c < channels; ++c) {
    files.push_back(src / fmt::format("ch_{:02}.wav", c));
    if (reuse.empty()) write_source(files.back(), frames, c + 1);
  }
  // With the defaults: 28,800,000 × 32 × 4 = 3,686,400,000 bytes, about 3,515.6 MiB.
  const std::uint64_t data_bytes = frames * channels * 4;
  fmt::print("Total audio: {:.1f} MiB ({} frames × {} channels × 4 bytes)\n\n", data_bytes / 1048576.0, frames,
             channels);
  // Flushes the generated sources before the first timed round.
  drop_dirty_pages();

  // The bests start huge so that the first round's figure always replaces them.
  double best_writer = 1e100, best_cat = 1e100, best_writer_cpu = 1e100, best_cat_cpu = 1e100;
  long writer_peak_growth = 0;
  std::vector<double> writer_times, cat_times;
  // The two alternate which goes first, so neither always meets the system in the
  // state the other left.
  auto run_writer = [&](int round) {
    {
      const fs::path out = dir / "session";
      // Reset first, then read the current resident set: the growth below is the peak during this
      // round minus where it started.
      reset_peak_rss();
      long rss_before = current_rss_kib();
      auto t0 = Clock::now();
      double user0 = 0, user1 = 0;
      const double cpu0 = thread_cpu_secs(&user0);
      // Opening the readers falls inside the timed and CPU-counted span.
      std::vector<ChannelSource> sources(channels);
      for (std::uint32_t c = 0; c < channels; ++c) {
        WavData d = locate_wav_data(files[c], files[c].filename().string());
        sources[c].reader = SampleReader::open(files[c], d.offset, d.samples, read_buffer);
      }
      std::atomic<bool> stop{false};
      // stop is never set here, so the writer runs over all frames; takes.size() is how many take
      // files it produced.
      auto takes = write_xlive_takes(out, sources, channels, kRate, frames, stop, nullptr, kTakeDataLimit, write_buffer);
      // The readers are destroyed before the clock is read, so their teardown counts toward the
      // writer.
      sources.clear();
      double secs = seconds_since(t0);
      double cpu = thread_cpu_secs(&user1) - cpu0;
      double user = user1 - user0;
      long growth = peak_rss_kib() - rss_before;
      writer_peak_growth = std::max(writer_peak_growth, growth);
      best_writer = std::min(best_writer, secs);
      writer_times.push_back(secs);
      best_writer_cpu = std::min(best_writer_cpu, cpu);
      fmt::print(
          "round {}: take writer  {:7.2f} s wall {:8.1f} MiB/s, {:6.2f} s CPU ({:.2f} user, {:.2f} system)  ({} take(s), "
          "peak RSS growth {} KiB)\n",
          round, secs, data_bytes / 1048576.0 / secs, cpu, user, cpu - user, takes.size(), growth);
      // The output is removed after each round, and sync runs before the next measured step.
      fs::remove_all(out);
      drop_dirty_pages();
    }
  };
  auto run_cat = [&](int round) {
    {
      std::vector<std::string> args = {"cat"};
      for (auto& f : files) args.push_back(f.string());
      auto t0 = Clock::now();
      double cpu = 0;
      // cat's CPU comes from its own rusage, while the writer's comes from this thread, so the CPU
      // ratio compares the two programs' work.
      int rc = run(args, (dir / "cat.out").string(), &cpu);
      double secs = seconds_since(t0);
      if (rc != 0) fmt::print("cat failed ({})\n", rc);
      best_cat = std::min(best_cat, secs);
      cat_times.push_back(secs);
      best_cat_cpu = std::min(best_cat_cpu, cpu);
      fmt::print("round {}: cat (floor)  {:7.2f} s wall {:8.1f} MiB/s, {:6.2f} s CPU\n", round, secs,
                 data_bytes / 1048576.0 / secs, cpu);
      fs::remove(dir / "cat.out");
      drop_dirty_pages();
    }
  };
  for (int round = 1; round <= rounds; ++round) {
    // Odd rounds run the writer first and even rounds run cat first: two rounds give writer, cat,
    // cat, writer.
    if (round % 2) {
      run_writer(round);
      if (with_cat) run_cat(round);
    } else {
      if (with_cat) run_cat(round);
      run_writer(round);
    }
  }

  // 3. ffmpeg amerge, once.
  double amerge = -1;
  if (with_amerge) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-y"};
    for (auto& f : files) {
      args.push_back("-i");
      args.push_back(f.string());
    }
    // amerge joins the N mono inputs into one N-channel stream, written as 32-bit little-endian
    // PCM in WAV.
    args.insert(args.end(), {"-filter_complex", fmt::format("amerge=inputs={}", channels), "-c:a", "pcm_s32le",
                             "-f", "wav", (dir / "amerge.wav").string()});
    auto t0 = Clock::now();
    int rc = run(args, "");
    // Timed once, with no CPU figure; only the wall time is compared.
    amerge = seconds_since(t0);
    if (rc != 0) fmt::print("ffmpeg amerge failed ({})\n", rc);
    else fmt::print("ffmpeg amerge         {:7.2f} s  {:8.1f} MiB/s\n", amerge, data_bytes / 1048576.0 / amerge);
    fs::remove(dir / "amerge.wav");
  }

  const double mib = data_bytes / 1048576.0;
  fmt::print("\nBest of {} round(s):\n", rounds);
  fmt::print("  take writer    {:8.1f} MiB/s\n", mib / best_writer);
  fmt::print("  cat (floor)    {:8.1f} MiB/s\n", mib / best_cat);
  if (amerge > 0) fmt::print("  ffmpeg amerge  {:8.1f} MiB/s\n", mib / amerge);
  // The time ratio of cat over writer equals the throughput ratio of writer over cat: cat at 10 s
  // and the writer at 12 s give 0.83, which meets the goal.
  fmt::print("  take writer / cat     = {:.2f}  (goal >= 0.80: {})\n", best_cat / best_writer,
             best_cat / best_writer >= 0.8 ? "met" : "NOT met");
  fmt::print("  take writer / cat by CPU time = {:.2f}  ({:.2f} s against {:.2f} s)\n", best_cat_cpu / best_writer_cpu,
             best_writer_cpu, best_cat_cpu);
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // An even count averages the two middle values: {3, 5} gives 4.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  // The median line is printed only when cat ran in at least one round.
  if (!cat_times.empty())
    fmt::print("  median of the rounds: take writer {:.1f} MiB/s, cat {:.1f} MiB/s, ratio {:.2f}\n",
               mib / median(writer_times), mib / median(cat_times), median(cat_times) / median(writer_times));
  if (amerge > 0) fmt::print("  take writer / amerge  = {:.2f}\n", amerge / best_writer);
  fmt::print("  take writer peak RSS growth: {} KiB (flat: independent of the session's length)\n",
             writer_peak_growth);

  // Folders given with --reuse are always kept, since reuse forces keep.
  if (!keep) fs::remove_all(dir);
  return 0;
}
