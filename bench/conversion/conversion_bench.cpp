// The forward conversion against what a user could otherwise run and against its floor.
//
//   bench_conversion [--seconds N] [--files N] [--channels N] [--dir PATH] [--invoke PATH] [--keep]
//
// Generates a card folder (N takes of the given length, 32-bit PCM at 48 kHz, every channel
// a tone of its own; every slot named) in a fresh folder under the temporary folder, then
// measures side by side in one run:
//   1. the whole conversion through the headless runner (stemcard-invoke start_conversion);
//   2. one ffmpeg process per card file writing every named track in a single pass
//      (at most the job's worker count at a time), then the same sequential joins;
//   3. the floor: the same bytes read once and written once (de-interleaved into one
//      float file per track, in one process);
// and the verified staging copy against `cp` followed by a full read-back of the copy.
// For the runner it follows the back end's own peak memory and CPU (/proc) and the run
// time of every ffmpeg child, which gives the job's own overhead: its wall time less what
// its children needed at the job's parallelism (extraction runs / workers + joins).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../support/wav.h"
#include "conversion/job.h"
#include "shell/api.h"
#include "staging/copy.h"
#include "staging/ffmpeg.h"
#include "util/json.h"

// spawn reads the process environment through environ and passes it, with any extra entries, to
// each child.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using stemcard::Json;

namespace {

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double tv_secs(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }
// CPU time of a finished child: user plus system time from its rusage.
double cpu_of(const rusage& ru) { return tv_secs(ru.ru_utime) + tv_secs(ru.ru_stime); }

// A card take as the console writes it: 44-byte header, interleaved s32le.
void write_card_file(const fs::path& p, std::size_t channels, std::uint64_t frames) {
  // Throws if the file cannot be created. The caller's try block catches this for every file after
  // the first; the first take is written before that block.
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + p.string());
  auto h = stemcard::bench::pcm_wav_header(static_cast<std::uint16_t>(channels), 48000, 32, frames);
  std::fwrite(h.data(), 1, h.size(), f);
  // Blocks hold 4800 interleaved frames, 0.1 s at 48 kHz.
  std::vector<std::int32_t> block(4800 * channels);
  for (std::uint64_t at = 0; at < frames; at += 4800) {
    // The last block may be short. For example, 10,000 frames are written as 4800, 4800 and 400.
    std::uint64_t n = std::min<std::uint64_t>(4800, frames - at);
    // Channel c carries a sine of 300 + 150c Hz at amplitude 1e9, just under half of the 32-bit
    // full scale of 2^31. Channel 0 is at 300 Hz and channel 31 at 4950 Hz.
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < channels; ++c)
        block[i * channels + c] = static_cast<std::int32_t>(
            1e9 * std::sin(2 * M_PI * (300.0 + 150.0 * c) * static_cast<double>(at + i) / 48000.0));
    std::fwrite(block.data(), 4, n * channels, f);
  }
  std::fclose(f);
}

// Wall seconds, CPU seconds (user plus system) and peak resident size in MB for one way of doing
// the conversion.
struct Measure {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;
};

// The child gets /dev/null as stdin and stderr, and stdout_file (created or truncated, mode 0644)
// as stdout. Its environment is a copy of environ with extra_env appended. posix_spawnp looks a
// bare program name up in PATH, and the argv strings outlive the call because a points into them.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_file = "/dev/null",
            const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& e : extra_env) envs.push_back(e);
  std::vector<char*> ev;
  for (auto& s : envs) ev.push_back(const_cast<char*>(s.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp reports its error as the return value, not through errno, so rc goes to strerror.
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

// Waits for a child; its rusage includes every descendant it waited for.
rusage wait_child(pid_t pid, int* status = nullptr) {
  // wait4 is retried only on EINTR. On any other error the zeroed rusage and a status of 0 come
  // back.
  rusage ru{};
  int st = 0;
  while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return ru;
}

// A file that cannot be opened yields an empty string. This is what happens for /proc entries of
// processes that are already gone.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Reads the children file of every thread under /proc/PID/task; each lists child pids separated by
// spaces. If the process is gone, the error code is set and the list comes back empty instead of
// throwing.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(read_file(t.path() / "children"));
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

// The back end's own figures, followed while it runs.
struct Followed {
  // Highest VmHWM seen in the runner's /proc status, in MB. It is the runner alone, without its
  // ffmpeg children.
  double peak_mb = 0;
  // The runner's own utime plus stime from /proc stat, in seconds; the CPU of its children is not
  // included.
  double own_cpu = 0;
  // Sum over extraction children of the time from first sighting to the poll that saw them end;
  // join_child_secs is the same for joins.
  double extract_child_secs = 0;
  double join_child_secs = 0;
  std::size_t extract_runs = 0;
  std::size_t join_runs = 0;
  // Time children spent ended but not yet reaped (the job noticing their end).
  double extract_reap_secs = 0;
  double join_reap_secs = 0;
};

// Gives find_ffmpeg just enough of a shell outside the app. Events are dropped, posted work runs
// at once on the calling thread, and the resource folder is the folder that holds stemcard-invoke.
class ShellForLookup : public stemcard::ShellApi {
 public:
  explicit ShellForLookup(fs::path dir) : dir_(std::move(dir)) {}
  bool emit(std::string_view, const Json&) override { return true; }
  void post_main(std::function<void()> fn) override { fn(); }
  PathResult resource_dir() override { return {dir_, {}}; }
  bool has_window(std::string_view) override { return false; }

 private:
  fs::path dir_;
};

// Starts the runner and polls /proc every 2 ms until it is a zombie, counting the ffmpeg children
// by kind as it goes. It then reaps the runner and reads its event log. The parallelism comes back
// in workers and the final stats in stats. Throws if ffmpeg is not found or the run does not end
// with a complete payload.
Measure run_headless(const fs::path& invoke, const fs::path& card, const fs::path& out, const fs::path& work,
                     std::size_t channels, Followed& f, std::size_t& workers, Json& stats) {
  ShellForLookup lookup(invoke.parent_path());
  auto ff = stemcard::find_ffmpeg(lookup);
  if (!ff.path) throw std::runtime_error(ff.error);
  Json tracks = Json::array();
  // One named slot per channel: "Track 01", "Track 02" and so on.
  for (std::size_t i = 0; i < channels; ++i) tracks.push_back(fmt::format("Track {:02}", i + 1));
  Json args{{"params",
             {{"input_dir", card.string()},
              {"output_dir", out.string()},
              {"track_list", tracks},
              {"channel_prefix", true},
              {"ffmpeg_path", *ff.path}}}};
  // HOME, XDG_CONFIG_HOME and TMPDIR point under work, so the runner reads and writes no settings
  // or temporary files outside the bench folder.
  fs::path home = work / "home";
  fs::path tmp = work / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  fs::path events = work / "runner-events.jsonl";
  // Clock ticks per second, which turn the utime and stime of /proc stat into seconds.
  const long ticks = ::sysconf(_SC_CLK_TCK);

  auto t0 = Clock::now();
  pid_t pid = spawn({invoke.string(), "start_conversion", args.dump()}, events.string(),
                    {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(), "TMPDIR=" + tmp.string()});
  // pid -> start, kind (0 not yet known: forked but not yet running ffmpeg, 1 extraction, 2 join)
  std::map<pid_t, std::pair<Clock::time_point, int>> seen;
  std::set<pid_t> finished;
  std::map<pid_t, Clock::time_point> zombie_at;  // ended, not yet reaped by the job
  for (;;) {
    // The runner is our child: it stays a zombie until waited for, so /proc keeps it.
    std::string status = read_file(fmt::format("/proc/{}/status", pid));
    // VmHWM is given in kB; strtod skips the spaces after the label and dividing by 1024 gives MB.
    // Once the process has freed its memory the line is missing, and the last reading stays.
    if (auto at = status.find("VmHWM:"); at != std::string::npos)
      f.peak_mb = std::max(f.peak_mb, std::strtod(status.c_str() + at + 6, nullptr) / 1024.0);
    std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // The command name in parentheses may itself contain spaces or ')', so the fields are split
    // after the last ')'. fields[0] is the state, and fields[11] and fields[12] are utime and
    // stime.
    if (auto close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::string field;
      std::vector<std::string> fields;
      while (in >> field) fields.push_back(field);
      if (fields.size() > 12) {
        // State Z means the runner has exited. It stays readable in /proc until wait_child below
        // reaps it.
        if (fields[0] == "Z") break;
        f.own_cpu = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(ticks);
      }
    } else {
      // No ')' means stat could not be read, so the runner is treated as gone.
      break;
    }
    auto now = Clock::now();
    std::set<pid_t> current;
    for (pid_t c : children_of(pid)) {
      current.insert(c);
      // A child is timed from the poll that first lists it. It stays kind 0 until its cmdline
      // contains -hide_banner; then "concat" anywhere in it marks a join, and otherwise it is an
      // extraction.
      if (!seen.count(c)) seen[c] = {now, 0};
      if (seen[c].second == 0) {
        std::string cmd = read_file(fmt::format("/proc/{}/cmdline", c));
        if (cmd.find("-hide_banner") != std::string::npos)
          seen[c].second = cmd.find("concat") != std::string::npos ? 2 : 1;
      }
    }
    // A child is finished once it is no longer listed (already reaped) or its stat shows Z.
    // finished makes sure each child is counted once. Polling makes the timings accurate to about
    // 2 ms at each end.
    for (auto& [c, info] : seen) {
      // A child has ended once it is a zombie: the time until the job reaps it is the job's.
      if (finished.count(c)) continue;
      if (current.count(c)) {
        std::string cs = read_file(fmt::format("/proc/{}/stat", c));
        auto cl = cs.rfind(')');
        // A stat that cannot be read, or is too short, leaves the child counted as running until a
        // later poll.
        if (cl == std::string::npos || cl + 2 >= cs.size() || cs[cl + 2] != 'Z') continue;
      }
      finished.insert(c);
      // Only a child still listed as a zombie has a reap wait to time. One that has already
      // vanished was reaped between polls.
      if (current.count(c)) zombie_at[c] = now;
      double d = std::chrono::duration<double>(now - info.first).count();
      // Kind 0 children are marked finished but add nothing to the run counts or times.
      if (info.second == 0) continue;  // not an ffmpeg run (the lookup's `which`)
      if (info.second == 2) {
        f.join_child_secs += d;
        ++f.join_runs;
      } else {
        f.extract_child_secs += d;
        ++f.extract_runs;
      }
    }
    // A zombie that is no longer listed has been reaped. The time from the poll that first saw it
    // as a zombie until now is added to the reap time of its kind.
    for (auto it = zombie_at.begin(); it != zombie_at.end();) {
      if (current.count(it->first)) {
        ++it;
        continue;
      }
      double d = std::chrono::duration<double>(now - it->second).count();
      (seen[it->first].second == 2 ? f.join_reap_secs : f.extract_reap_secs) += d;
      it = zombie_at.erase(it);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  int st = 0;
  // The rusage of the runner includes every child it waited for, so the CPU in the result covers
  // ffmpeg too. The peak is the runner's own VmHWM.
  rusage ru = wait_child(pid, &st);
  Measure m{secs_since(t0), cpu_of(ru), f.peak_mb};
  // Known ffmpeg children never seen to end are counted up to now.
  for (auto& [c, info] : seen) {
    if (finished.count(c) || info.second == 0) continue;
    double d = std::chrono::duration<double>(Clock::now() - info.first).count();
    (info.second == 2 ? f.join_child_secs : f.extract_child_secs) += d;
    ++(info.second == 2 ? f.join_runs : f.extract_runs);
  }
  // The event log is the runner's stdout, one JSON object per line. Lines that do not parse or
  // have no payload are skipped, and last keeps the final payload.
  std::istringstream lines(read_file(events));
  std::string line;
  Json last;
  while (std::getline(lines, line)) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("payload")) continue;
    last = j["payload"];
    if (last["type"] == "log") {
      std::string msg = last["message"];
      if (msg.rfind("─── Extraction (", 0) == 0) {
        auto w = msg.rfind(", ");
        // The worker count is read from the digits after the last ", " of the extraction heading;
        // stoul stops at the first character that is not a digit.
        workers = std::stoul(msg.substr(w + 2));
      }
    }
  }
  // Success needs exit status 0 and a last payload of type complete.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || last["type"] != "complete")
    throw std::runtime_error("the headless conversion did not complete: " + last.dump());
  stats = last["stats"];
  return m;
}

// Runs one ffmpeg per card file, with at most workers running at a time. When the limit is reached
// it waits for the oldest child, not for whichever ends first. CPU is summed over all children,
// and the peak is the largest ru_maxrss, taken as kB.
Measure run_single_pass(const std::string& ffmpeg, const std::vector<fs::path>& cards, const fs::path& out,
                        std::size_t channels, std::size_t workers) {
  fs::create_directories(out);
  auto t0 = Clock::now();
  double cpu = 0, peak = 0;
  auto account = [&](const rusage& ru) {
    cpu += cpu_of(ru);
    peak = std::max(peak, ru.ru_maxrss / 1024.0);
  };
  // Extraction: one process per card file, every track in one pass.
  std::vector<pid_t> running;
  for (std::size_t fi = 0; fi < cards.size(); ++fi) {
    if (running.size() >= workers) {
      account(wait_child(running.front()));
      running.erase(running.begin());
    }
    // With two channels the graph is
    // "[0:a]asplit=2[s0][s1];[s0]pan=1c|c0=c0[o0];[s1]pan=1c|c0=c1[o1]".
    std::string graph = fmt::format("[0:a]asplit={}", channels);
    for (std::size_t c = 0; c < channels; ++c) graph += fmt::format("[s{}]", c);
    for (std::size_t c = 0; c < channels; ++c) graph += fmt::format(";[s{}]pan=1c|c0=c{}[o{}]", c, c, c);
    std::vector<std::string> argv{ffmpeg, "-hide_banner", "-y", "-i", cards[fi].string(), "-filter_complex", graph};
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::string a : {"-map", fmt::format("[o{}]", c).c_str(), "-acodec", "pcm_f32le", "-f", "wav"})
        argv.push_back(a);
      // Each output is mapped from its pan label and written as float WAV to "FI-NN.wav", numbered
      // by card file and track.
      argv.push_back((out / fmt::format("{}-{:02}.wav", fi, c + 1)).string());
    }
    running.push_back(spawn(argv));
  }
  // The last batch of extractions is waited for in order of start.
  for (pid_t p : running) account(wait_child(p));
  // Joins, one track after another as the job does them.
  for (std::size_t c = 0; c < channels; ++c) {
    fs::path list = out / fmt::format("list-{}.txt", c);
    {
      std::ofstream l(list);
      for (std::size_t fi = 0; fi < cards.size(); ++fi) l << "file '" << (out / fmt::format("{}-{:02}.wav", fi, c + 1)).string() << "'\n";
    }
    int st = 0;
    account(wait_child(spawn({ffmpeg, "-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c",
                              "copy", "-f", "wav", (out / fmt::format("Track {:02}.wav", c + 1)).string()}),
                       &st));
    for (std::size_t fi = 0; fi < cards.size(); ++fi) fs::remove(out / fmt::format("{}-{:02}.wav", fi, c + 1));
    fs::remove(list);
  }
  return {secs_since(t0), cpu, peak};
}

// Reads every card byte once and writes it once, as one float file per track.
void floor_body(const std::vector<fs::path>& cards, const fs::path& out, std::size_t channels) {
  fs::create_directories(out);
  std::vector<std::FILE*> files(channels);
  std::vector<std::vector<char>> bufs(channels, std::vector<char>(1 << 20));
  for (std::size_t c = 0; c < channels; ++c) {
    files[c] = std::fopen((out / fmt::format("{:02}.raw", c + 1)).c_str(), "wb");
    std::setvbuf(files[c], bufs[c].data(), _IOFBF, bufs[c].size());
  }
  const std::size_t frames_per_block = 8192;
  std::vector<std::int32_t> in(frames_per_block * channels);
  std::vector<float> mono(frames_per_block);
  for (const auto& card : cards) {
    std::FILE* f = std::fopen(card.c_str(), "rb");
    // Skips the 44-byte header that write_card_file writes.
    std::fseek(f, 44, SEEK_SET);
    for (;;) {
      std::size_t got = std::fread(in.data(), 4 * channels, frames_per_block, f);
      if (got == 0) break;
      for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < got; ++i) mono[i] = static_cast<float>(in[i * channels + c]) / 2147483648.0f;
        std::fwrite(mono.data(), 4, got, files[c]);
      }
    }
    std::fclose(f);
  }
  for (auto* f : files) std::fclose(f);
}

// The floor runs in a forked child, so that wait4 measures its CPU and peak RSS the same way as
// for the other processes. _exit skips the parent's exit handlers and destructors in the child.
Measure run_floor(const std::vector<fs::path>& cards, const fs::path& out, std::size_t channels) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    floor_body(cards, out, channels);
    ::_exit(0);
  }
  rusage ru = wait_child(pid);
  return {secs_since(t0), cpu_of(ru), ru.ru_maxrss / 1024.0};
}

// copy_file_verified returns an error value only on failure. The progress callback ignores its
// argument and stop is never set, so every copy runs to the end.
double verified_copy_secs(const std::vector<fs::path>& cards, const fs::path& dest) {
  std::atomic<bool> stop{false};
  auto t0 = Clock::now();
  for (const auto& c : cards)
    if (auto e = stemcard::copy_file_verified(c, dest / c.filename(), [](std::uint64_t) {}, stop,
                                              stemcard::CopySync::CacheOnly))
      throw std::runtime_error("verified copy failed: " + e->text());
  return secs_since(t0);
}

// Times a single cp of all card files into dest, an optional fsync of each copy, and a full
// read-back in 1 MiB reads.
double cp_readback_secs(const std::vector<fs::path>& cards, const fs::path& dest, bool sync = false) {
  fs::create_directories(dest);
  auto t0 = Clock::now();
  std::vector<std::string> argv{"cp"};
  for (auto& c : cards) argv.push_back(c.string());
  argv.push_back(dest.string());
  int st = 0;
  wait_child(spawn(argv), &st);
  if (sync)
    for (auto& c : cards) {
      int fd = ::open((dest / c.filename()).c_str(), O_RDONLY);
      ::fsync(fd);
      ::close(fd);
    }
  std::vector<char> buf(1 << 20);
  for (auto& c : cards) {
    std::FILE* f = std::fopen((dest / c.filename()).c_str(), "rb");
    while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
    }
    std::fclose(f);
  }
  return secs_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::size_t files = 4, channels = 32;
  fs::path dir;
  // By default the runner is taken from the build folder named by STEMCARD_BINARY_DIR.
  fs::path invoke = fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last with no value gets an empty string, and for the numeric flags std::stod or
    // std::stoul then throws.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--seconds") seconds = std::stod(next());
    else if (a == "--files") files = std::stoul(next());
    else if (a == "--channels") channels = std::stoul(next());
    else if (a == "--dir") dir = next();
    else if (a == "--invoke") invoke = next();
    else if (a == "--keep") keep = true;
    else {
      std::fprintf(stderr, "usage: bench_conversion [--seconds N] [--files N] [--channels N] [--dir PATH] [--invoke PATH] [--keep]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    // mkdtemp replaces the XXXXXX in the string itself, which is why the name is built as a
    // writable std::string.
    std::string tmpl = (fs::temp_directory_path() / "stemcard-conv-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  fs::path card = dir / "card";
  fs::create_directories(card);
  // For example, 60 s gives 2,880,000 frames. At 32 channels of 4 bytes that is 368,640,000 bytes
  // of samples per take.
  std::uint64_t frames = static_cast<std::uint64_t>(seconds * 48000);
  fmt::print("Generating {} take(s) of {} s, {} channels, 48 kHz, 32-bit in {}\n", files, seconds, channels,
             card.string());
  std::vector<fs::path> cards;
  for (std::size_t i = 0; i < files; ++i) {
    // Take names are eight uppercase hex digits counting from 1, such as 00000001.WAV.
    fs::path p = card / fmt::format("{:08X}.WAV", i + 1);
    // Only the first take is generated; the others are byte copies of it.
    if (i == 0)
      write_card_file(p, channels, frames);
    else
      fs::copy_file(cards[0], p, fs::copy_options::overwrite_existing);
    cards.push_back(p);
  }
  std::uint64_t input_bytes = 0;
  for (auto& c : cards) input_bytes += fs::file_size(c);
  double gb = input_bytes / 1e9;
  int rc = 0;
  try {
    // Warm the page cache the same way for everybody.
    cp_readback_secs(cards, dir / "warm");
    fs::remove_all(dir / "warm");

    // Both cp figures come after the warm-up run, so every method reads from the same warm cache.
    double cp_s = cp_readback_secs(cards, dir / "cp");
    fs::remove_all(dir / "cp");
    double cps_s = cp_readback_secs(cards, dir / "cp-sync", true);
    fs::remove_all(dir / "cp-sync");
    double vc_s = verified_copy_secs(cards, dir / "verified");
    fs::remove_all(dir / "verified");

    Followed followed;
    std::size_t workers = 0;
    Json stats;
    fs::path out1 = dir / "out-job";
    fs::create_directories(out1);
    // The job runs first because its worker count sets the parallelism of the single-pass run. A
    // count of 0 falls back to 1.
    Measure job = run_headless(invoke, card, out1, dir, channels, followed, workers, stats);
    fs::remove_all(out1);

    ShellForLookup lookup(invoke.parent_path());
    // If ffmpeg is not found, the bare name "ffmpeg" is left to the PATH search of posix_spawnp.
    std::string ffmpeg = stemcard::find_ffmpeg(lookup).path.value_or("ffmpeg");
    Measure single = run_single_pass(ffmpeg, cards, dir / "out-single", channels, workers ? workers : 1);
    fs::remove_all(dir / "out-single");

    Measure floor = run_floor(cards, dir / "out-floor", channels);
    fs::remove_all(dir / "out-floor");

    // Extraction runs in parallel and joins run one after another, so only extraction time is
    // divided by the workers. For example, 40 s of extraction over 4 workers plus 6 s of joins
    // gives 16 s; with 17 s of wall time the overhead is 1 s, about 5.9 %.
    double ideal = followed.extract_child_secs / static_cast<double>(std::max<std::size_t>(workers, 1)) +
                   followed.join_child_secs;
    double overhead = job.wall - ideal;
    double overhead_pct = 100.0 * overhead / job.wall;
    // The literal form also divides the join time by the workers.
    double literal_pct =
        100.0 * (job.wall - (followed.extract_child_secs + followed.join_child_secs) / std::max<std::size_t>(workers, 1)) /
        job.wall;

    fmt::print("\nInput: {} file(s), {:.2f} GB; {} named tracks; {} extraction workers; {} ffmpeg runs "
               "({} extractions, {} joins); tracks created: {}\n",
               files, gb, channels, workers, followed.extract_runs + followed.join_runs, followed.extract_runs,
               followed.join_runs, stats.value("tracks_created", 0));
    fmt::print("\n{:<46} {:>9} {:>9} {:>10} {:>9} {:>9}\n", "", "wall s", "CPU s", "peak MB", "wall/flr", "CPU/flr");
    auto row = [&](const char* name, const Measure& m) {
      // floor.cpu is kept at 1e-9 or more so the CPU ratio never divides by zero.
      fmt::print("{:<46} {:>9.2f} {:>9.2f} {:>10.1f} {:>9.2f} {:>9.2f}\n", name, m.wall, m.cpu, m.peak_mb,
                 m.wall / floor.wall, m.cpu / std::max(floor.cpu, 1e-9));
    };
    row("conversion job (headless runner, with ffmpeg)", job);
    row("one ffmpeg per card file, single pass + joins", single);
    row("floor: read once, write once", floor);
    fmt::print("\njob / single-pass: wall {:.2f}x, CPU {:.2f}x\n", job.wall / single.wall, job.cpu / single.cpu);
    fmt::print("back end alone: CPU {:.2f} s, peak memory {:.1f} MB (ffmpeg children's peak: see row above)\n",
               followed.own_cpu, followed.peak_mb);
    fmt::print("ffmpeg children ran: extraction {:.2f} s in total, joins {:.2f} s in total\n",
               followed.extract_child_secs, followed.join_child_secs);
    fmt::print("job's own overhead: {:.2f} s of {:.2f} s wall = {:.1f} % (wall less extraction/workers less joins);\n"
               "  literal form (wall less all children / workers): {:.1f} %\n",
               overhead, job.wall, overhead_pct, literal_pct);
    // Reap waits are spread over the workers in the same way as the children's run times.
    double reap = followed.extract_reap_secs / static_cast<double>(std::max<std::size_t>(workers, 1)) +
                  followed.join_reap_secs;
    fmt::print("  of it, ended children waiting to be reaped: {:.2f} s (extraction {:.2f} s / workers, joins {:.2f} s);"
               " without it: {:.1f} %\n",
               reap, followed.extract_reap_secs, followed.join_reap_secs, 100.0 * (overhead - reap) / job.wall);
    double cp_tp = gb / cp_s, vc_tp = gb / vc_s;
    fmt::print("staging copy: verified {:.2f} GB/s ({:.2f} s), cp + read-back {:.2f} GB/s ({:.2f} s): ratio {:.2f}\n",
               vc_tp, vc_s, cp_tp, cp_s, vc_tp / cp_tp);
    fmt::print("  (cp + fsync of each copy + read-back, which forces the data to disk as the verified copy does: "
               "{:.2f} GB/s, {:.2f} s: ratio {:.2f})\n",
               gb / cps_s, cps_s, vc_tp / (gb / cps_s));
    fmt::print("\nGoals: overhead <= 5 %: {}; verified copy >= 0.8 x cp + read-back: {}; back-end peak < 100 MB: {}\n",
               overhead_pct <= 5.0 ? "met" : "NOT met", vc_tp / cp_tp >= 0.8 ? "met" : "NOT met",
               followed.peak_mb < 100.0 ? "met" : "NOT met");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_conversion: %s\n", e.what());
    rc = 1;
  }
  // Unless --keep is given, the whole folder is removed, including one given with --dir.
  if (!keep) fs::remove_all(dir);
  return rc;
}
