// The reverse job with the real ffmpeg on small generated sources, and its failure
// and stop paths with fake ffmpeg programs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <chrono>
#include <sstream>
#include <thread>

#include "commands/decode.h"
#include "helpers.h"
#include <fmt/format.h>
#include "sd_session/job.h"
#include "sd_session/session_marks.h"
#include "staging/scratch.h"
#include "staging/copy.h"
#include "staging/volumes.h"

using namespace stemcard::sd_session;
using stemcard::Json;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Volume source for the tests. By default only "/" is listed, and every path reports 1 TiB free.
// Tests that add the output folder with its first flag set make the job treat the destination as
// Removable and build locally before copying.
class FakeVolumes : public stemcard::VolumeSource {
 public:
  std::vector<stemcard::MountedVolume> vols = {{"/", false, false}};
  std::vector<stemcard::MountedVolume> list_mounted_volumes() override { return vols; }
  stemcard::FreeSpace free_space(const fs::path&) override { return {1ull << 40, {}}; }
};

// The 16-bit source samples of the golden session; ffmpeg widens them to 32 bits.
std::vector<std::int16_t> tone(std::size_t frames, int seed, std::uint16_t channels = 1) {
  std::vector<std::int16_t> s(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint16_t c = 0; c < channels; ++c)
      s[f * channels + c] = static_cast<std::int16_t>(((f * 37 + seed * 1000 + c * 7) % 60000) - 30000);
  return s;
}

using stemcard::testing::have_ffmpeg;

// Each run gets its own temporary root. The member order matters, because the paths below are
// initialised from root. The out folder is not created here; the job makes it.
struct JobRun {
  TempDir root;
  fs::path src = root / "src";
  fs::path out = root / "out";
  fs::path tmp = root / "tmp";
  fs::path cfg = root / "cfg";
  sdtest::FakeShell shell;
  FakeVolumes volumes;
  ReverseJobInputs in;

  JobRun() {
    fs::create_directories(src);
    fs::create_directories(tmp);
    fs::create_directories(cfg);
    in.params.source_dir = src.string();
    in.params.output_dir = out.string();
    in.params.track_list = std::vector<std::string>(32);
    in.params.sample_rate = 48000;
    in.params.ffmpeg_path = "ffmpeg";
    // The stop flag is shared with the job; tests set it from another thread or from an event
    // hook.
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.config_dir = cfg;
    in.app = &shell;
    in.env.volumes = &volumes;
    in.env.temp_dir = tmp;
    // A fixed clock makes the session folder name the same on every run, which is why the tests
    // can name it outright.
    in.env.now = [] { return LocalDateTime{2026, 3, 2, 13, 45, 10}; };
    // Returning no message accepts any ffmpeg path. A returned string becomes the error the job
    // reports, as the "ffmpeg path refused" case shows.
    in.env.check_ffmpeg = [](const std::string&) { return std::nullopt; };
  }

  void fake_ffmpeg(const std::string& body) {
    // The job runs the script that write_script returns, in place of ffmpeg.
    in.params.ffmpeg_path = stemcard::testing::write_script(root / "fake-ffmpeg", body).string();
  }

  std::vector<Json> events() const { return shell.payloads(); }
  // Reads the recorded events afresh on each call, so it is only valid once the job has sent at
  // least one event.
  Json last() const { return events().back(); }
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (auto& e : events()) t.push_back(e["type"]);
    return t;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> t;
    for (auto& e : events())
      if (e["type"] == "log") t.push_back(e["message"]);
    return t;
  }
  std::vector<double> percents() const {
    std::vector<double> t;
    for (auto& e : events())
      if (e["type"] == "progress") t.push_back(e["percent"]);
    return t;
  }
  std::size_t entries(const fs::path& p) const {
    // A folder that does not exist counts as empty, so the out folder can be checked before the
    // job ever creates it.
    if (!fs::exists(p)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(p), fs::directory_iterator()));
  }
};

struct GoldenSource {
  const char* file;
  int slot;  // 1-based channel
  std::size_t frames;
  std::uint16_t channels;
};

// Kick is the longest source at 250 frames, and that sets the session length that
// expect_golden_session assumes.
const GoldenSource kGolden[] = {
    {"Kick.wav", 1, 250, 1},
    {"Snare.wav", 2, 180, 2},  // stereo: the left channel is kept
    {"Bass.wav", 3, 90, 1},
};

void make_golden_sources(JobRun& r) {
  r.in.params.track_list[0] = "Kick";
  r.in.params.track_list[1] = "Snare";
  r.in.params.track_list[2] = "Bass";
  // Unused.wav below matches no track and is the one unmatched source. The log name expected
  // later, "Golden Show  202", shows the dash removed and the name cut to 16 bytes.
  r.in.params.track_list[4] = "Vox";  // named, no file: silent
  r.in.params.session_name = "Golden Show \xE2\x80\x94 2026";
  for (const auto& g : kGolden) sdtest::write_wav16(r.src / g.file, 48000, g.channels, tone(g.frames, g.slot, g.channels));
  sdtest::write_bytes(r.src / "Unused.wav", {0});
}

// The expected session, derived from the sources and the card format's tables alone.
void expect_golden_session(const fs::path& session, std::uint64_t frames_per_take) {
  const std::uint32_t channels = 8;
  const std::uint64_t total = 250;
  // Only a source's first channel is used, widened by ×65536. A channel with no source, or a frame
  // past a source's end, reads as zero.
  auto sample = [&](std::uint32_t ch, std::uint64_t f) -> std::uint32_t {
    for (const auto& g : kGolden) {
      if (static_cast<std::uint32_t>(g.slot - 1) != ch || f >= g.frames) continue;
      auto s = tone(g.frames, g.slot, g.channels);
      // The multiplication happens in int32, and the cast keeps the two's-complement bits: −29000
      // becomes the bit pattern of −1900544000.
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(s[f * g.channels]) * 65536);
    }
    return 0;
  };
  std::vector<std::uint64_t> sizes;
  std::uint64_t frame = 0;
  // Takes are numbered from 1. With 100 frames per take, the 250 frames split into 100, 100 and
  // 50, giving data sizes of 3200, 3200 and 1600 bytes.
  for (std::uint64_t take = 1; frame < total; ++take) {
    std::uint64_t n = std::min(frames_per_take, total - frame);
    auto expect = sdtest::expected_take_header(channels, 48000, static_cast<std::uint32_t>(n * channels * 4));
    expect.resize(32768 + n * channels * 4);
    for (std::uint64_t f = 0; f < n; ++f, ++frame)
      for (std::uint32_t c = 0; c < channels; ++c) sdtest::put_le(expect, 32768 + (f * channels + c) * 4, sample(c, frame), 4);
    EXPECT_EQ(sdtest::read_bytes(session / fmt::format("{:08X}.WAV", take)), expect) << "take " << take;
    sizes.push_back(n * channels * 4);
  }
  auto log = sdtest::read_bytes(session / "SE_LOG.BIN");
  ASSERT_EQ(log.size(), 2048u);
  // The session id is time-dependent: masked here, checked against the folder name below.
  EXPECT_EQ(sdtest::get_le32(log, 0), std::stoul(session.filename().string(), nullptr, 16));
  // Both id fields are zeroed so the rest of the log can be compared with a log built for id 0.
  for (std::size_t at : {0x000, 0x00C}) std::fill_n(log.begin() + at, 4, 0);
  EXPECT_EQ(log, sdtest::expected_session_log(0, channels, 48000, sizes, "Golden Show  202"));
  std::size_t files = static_cast<std::size_t>(std::distance(fs::directory_iterator(session), fs::directory_iterator()));
  // The folder must hold only the takes and SE_LOG.BIN, which means no lock file is left behind.
  EXPECT_EQ(files, sizes.size() + 1);
}

}  // namespace

TEST(ReverseJob, GoldenSessionBuiltInPlace) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  JobRun r;
  make_golden_sources(r);
  // An 8-channel frame is 32 bytes. A limit of 3207 bytes fits 100 whole frames but not 101, so
  // the takes hold 100, 100 and 50 frames.
  r.in.env.take_data_limit = 100 * 32 + 7;  // 100 frames per take: 3 takes
  run_reverse_job(r.in);
  ASSERT_EQ(r.last()["type"], "complete") << r.last().dump();
  const fs::path session = r.out / "5C626DA5";
  expect_golden_session(session, 100);

  auto ev = r.events();
  EXPECT_EQ(ev.front().dump(),
            R"({"type":"started","matched_channels":3,"silent_channels":29,"source_files":4,"session_channels":8})");
  Json stats = r.last()["stats"];
  EXPECT_EQ(stats["channels_written"], 8);
  EXPECT_EQ(stats["matched_channels"], 3);
  // In the stats, silent counts only the session's 8 channels: 8 − 3 = 5.
  EXPECT_EQ(stats["silent_channels"], 5);
  EXPECT_EQ(stats["takes_created"], 3);
  // 2048 for the log, plus three 32768-byte headers, plus 250 frames × 32 bytes.
  EXPECT_EQ(stats["total_output_bytes"], 2048 + 3 * 32768 + 250 * 32);
  EXPECT_DOUBLE_EQ(stats["audio_length_secs"].get<double>(), 250.0 / 48000);
  EXPECT_EQ(stats["sample_rate"], 48000);
  EXPECT_EQ(stats["session_dir"], session.string());
  EXPECT_EQ(stats["session_channels"], 8);

  auto pc = r.percents();
  ASSERT_GE(pc.size(), 5u);
  EXPECT_EQ(pc.front(), 2.0);
  EXPECT_EQ(pc[1], 15.0);
  // Exactly the decimal values (read back from the event's JSON), not 88.599998 and 91.799995.
  EXPECT_EQ(pc[pc.size() - 3], 88.6);  // last take progress
  EXPECT_EQ(pc[pc.size() - 2], 91.8);
  EXPECT_EQ(pc.back(), 100.0);
  for (auto& e : ev)
    if (e["type"] == "progress" && e.contains("phase")) EXPECT_EQ(e["phase"], "write_takes");

  auto logs = r.logs();
  EXPECT_EQ(logs[0], "Matched 3 channel(s); 29 will be silent; 1 source file(s) unmatched; session layout 8-channel.");
  EXPECT_EQ(logs[1], "Staging: source LocalFast → read in place; destination LocalFast → build in place.");
  EXPECT_EQ(logs[2], "─── Normalize (3 source file(s) → 48000 Hz mono) ───");
  EXPECT_EQ(logs[3].rfind("  ch.01 ← Kick.wav (0.0 MB)", 0), 0u);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "  Writing take 00000003.WAV …"), logs.end());
  EXPECT_EQ(logs[logs.size() - 2], "─── Done ────────────────────────────────────────");

  // Scratch space is gone; the timing record names the session.
  EXPECT_EQ(r.entries(r.tmp), 0u);
  auto timing_bytes = sdtest::read_bytes(r.cfg / "conversion_timings.jsonl");
  // The whole file parses as one JSON value, so this run wrote exactly one timing line.
  auto timing = Json::parse(std::string(timing_bytes.begin(), timing_bytes.end()));
  EXPECT_EQ(timing["run_id"], "5C626DA5");
  EXPECT_EQ(timing["direction"], "reverse");
  EXPECT_EQ(timing["bytes"], 250 * 32);
}

TEST(ReverseJob, SlowCardBuildsLocallyAndCopies) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  JobRun r;
  make_golden_sources(r);
  r.volumes.vols.push_back({r.out.string(), true, false});
  // This folder already holds the session's name, so the job moves on to the next name, 5C626DA6.
  fs::create_directories(r.out / "5C626DA5");  // an earlier session of the same second stays untouched
  sdtest::write_bytes(r.out / "5C626DA5" / "keep.bin", {7});
  run_reverse_job(r.in);
  ASSERT_EQ(r.last()["type"], "complete") << r.last().dump();
  // A per-take limit of 1 << 30 frames means the 250 frames fit in one take.
  expect_golden_session(r.out / "5C626DA6", 1u << 30);
  EXPECT_EQ(sdtest::read_bytes(r.out / "5C626DA5" / "keep.bin"), std::vector<std::uint8_t>{7});
  auto logs = r.logs();
  EXPECT_EQ(logs[1], "Staging: source LocalFast → read in place; destination Removable → build locally + copy to card.");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "─── Copying session to destination (0.0 MB) ───"), logs.end());
  auto pc = r.percents();
  EXPECT_NE(std::find(pc.begin(), pc.end(), 24.6), pc.end());
  EXPECT_NE(std::find(pc.begin(), pc.end(), 24.2), pc.end());  // last take progress
  for (auto& e : r.events())
    if (e["type"] == "progress" && e.value("phase", "") == "stage_out") {
      EXPECT_GE(e["percent"].get<double>(), 25.0);
      EXPECT_LE(e["percent"].get<double>(), 98.0);
      // The total to copy is the log plus the single take: 2048 + 32768 + 8000.
      EXPECT_EQ(e["bytes_total"], 2048 + 32768 + 250 * 32);
    }
  EXPECT_NEAR(pc[pc.size() - 2], 98.0, 1e-4);
  EXPECT_EQ(r.entries(r.tmp), 0u);
}

TEST(ReverseJob, TakeCountBeyondTheLogFailsAndRemovesTheSession) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  // With one frame per take, 256 frames fill the log's 256 take slots exactly, and 257 frames need
  // one slot more.
  for (std::size_t frames : {256u, 257u}) {
    JobRun r;
    r.in.params.track_list[0] = "Kick";
    sdtest::write_wav16(r.src / "Kick.wav", 48000, 1, tone(frames, 1));
    r.in.env.take_data_limit = 32;  // one 8-channel frame per take
    run_reverse_job(r.in);
    if (frames == 256) {
      EXPECT_EQ(r.last()["type"], "complete");
      EXPECT_EQ(r.last()["stats"]["takes_created"], 256);
    } else {
      EXPECT_EQ(r.last().dump(),
                R"({"type":"error","message":"Generation failed: session has 257 takes, exceeds SE_LOG capacity of 256. Partial output removed."})");
      EXPECT_EQ(r.entries(r.out), 0u);
    }
    EXPECT_EQ(r.entries(r.tmp), 0u);
  }
}

// In an 8-channel layout, track 9 is matched but not written. Its 400 frames still set the take
// length, while the other tracks have only 100 frames.
TEST(ReverseJob, OutOfSessionChannelStillSetsTheLength) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  JobRun r;
  r.in.params.channel_layout = ChannelLayout::Ch8;
  for (int ch = 1; ch <= 9; ++ch) {
    r.in.params.track_list[ch - 1] = fmt::format("T{}", ch);
    sdtest::write_wav16(r.src / fmt::format("T{}.wav", ch), 48000, 1, tone(ch == 9 ? 400 : 100, ch));
  }
  run_reverse_job(r.in);
  ASSERT_EQ(r.last()["type"], "complete") << r.last().dump();
  Json st = r.last()["stats"];
  EXPECT_EQ(st["matched_channels"], 9);
  EXPECT_EQ(st["silent_channels"], 0);
  EXPECT_EQ(st["channels_written"], 8);
  EXPECT_EQ(fs::file_size(r.out / "5C626DA5" / "00000001.WAV"), 32768u + 400 * 32);
}

// Failure and refusal paths: what is sent, and that nothing of the run stays.
TEST(ReverseJob, FailuresLeaveNothingOfTheRun) {
  struct Case {
    const char* what;
    std::function<void(JobRun&)> setup;
    std::string message;  // prefix of the error text
  } cases[] = {
      {"ffmpeg cannot decode",
       [](JobRun& r) { r.fake_ffmpeg("echo 'first' >&2\necho '' >&2\necho 'Invalid data found' >&2\nexit 1"); },
       "Generation failed: Could not decode 'Kick.wav':\n    first\n    Invalid data found. Partial output removed."},
      {"ffmpeg cannot start",
       [](JobRun& r) { r.in.params.ffmpeg_path = (r.root / "no-such-ffmpeg").string(); },
       "Generation failed: Failed to spawn FFmpeg: No such file or directory (os error 2). Partial output removed."},
      {"ffmpeg writes no WAV",
       [](JobRun& r) { r.fake_ffmpeg("for a; do last=$a; done\necho junk > \"$last\""); },
       "Generation failed: not a RIFF/WAVE file: "},
      {"no file matches", [](JobRun& r) { r.in.params.track_list[0] = "Nothing"; }, "No source files matched this mapping."},
      {"source folder missing", [](JobRun& r) { r.in.params.source_dir = (r.root / "gone").string(); },
       "Could not read source folder: No such file or directory (os error 2)"},
      {"relative source folder", [](JobRun& r) { r.in.params.source_dir = "src"; },
       "Source folder must be an absolute path: src"},
      {"relative output folder", [](JobRun& r) { r.in.params.output_dir = "out"; },
       "Output folder must be an absolute path: out"},
      {"sample rate 0", [](JobRun& r) { r.in.params.sample_rate = 0; }, "Sample rate must be greater than 0 Hz."},
      {"byte rate beyond 32 bits",
       [](JobRun& r) {
         // 33554432 Hz × 32 channels × 4 bytes is 2^32, one more than a 32-bit field can hold.
         r.in.params.sample_rate = 33554432;
         r.in.params.channel_layout = ChannelLayout::Ch32;
       },
       "Sample rate 33554432 Hz is too high for a 32-channel session: the take header cannot hold its byte rate."},
      {"ffmpeg path refused", [](JobRun& r) { r.in.env.check_ffmpeg = [](const std::string&) { return std::string("Refused."); }; },
       "Refused."},
      {"scratch folder cannot be made", [](JobRun& r) { r.in.env.temp_dir = r.root / "Kick-file"; sdtest::write_bytes(r.root / "Kick-file", {1}); },
       "Could not create local scratch folder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobRun r;
    r.in.params.track_list[0] = "Kick";
    // Each case starts from a valid one-track run, so only its setup breaks it.
    sdtest::write_wav16(r.src / "Kick.wav", 48000, 1, tone(10, 1));
    // A folder of the session's own name was there before: it is never touched.
    fs::create_directories(r.out / "5C626DA5");
    sdtest::write_bytes(r.out / "5C626DA5" / "mine.bin", {1, 2});
    c.setup(r);
    run_reverse_job(r.in);
    auto types = r.types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "error");
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 1);
    EXPECT_EQ(r.last()["message"].get<std::string>().substr(0, c.message.size()), c.message);
    // The only entry left in the output folder is the folder that existed before the run.
    EXPECT_EQ(r.entries(r.out), 1u);
    EXPECT_EQ(sdtest::read_bytes(r.out / "5C626DA5" / "mine.bin"), (std::vector<std::uint8_t>{1, 2}));
    // Checked only when the folder exists.
    if (fs::is_directory(r.tmp)) EXPECT_EQ(r.entries(r.tmp), 0u);
  }
}

// This test needs no real ffmpeg, because every child is the fake script.
TEST(ReverseJob, StopDuringNormalisationKillsChildrenAndCleansUp) {
  JobRun r;
  for (int ch = 1; ch <= 4; ++ch) {
    r.in.params.track_list[ch - 1] = fmt::format("T{}", ch);
    sdtest::write_wav16(r.src / fmt::format("T{}.wav", ch), 48000, 1, tone(10, ch));
  }
  // The script records its pid and then execs sleep, so the recorded pid belongs to the sleeping
  // process that the job must kill.
  r.fake_ffmpeg("echo $$ >> \"" + (r.root / "pids").string() + "\"\nexec sleep 30");
  r.in.env.cpu_count = 3;  // two at a time
  std::thread job([&] { run_reverse_job(r.in); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two children started: two lines, not two bytes (one pid is several bytes).
  auto started = [&] {
    auto b = sdtest::read_bytes(r.root / "pids");
    return std::count(b.begin(), b.end(), '\n');
  };
  while (std::chrono::steady_clock::now() < deadline && started() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto stopped_at = std::chrono::steady_clock::now();
  r.in.stop->store(true);
  job.join();
  auto took = std::chrono::steady_clock::now() - stopped_at;
  // Without the kill, the children would run for 30 s, so finishing in under 3 s shows they were
  // ended.
  EXPECT_LT(took, std::chrono::seconds(3));
  auto types = r.types();
  EXPECT_EQ(types.back(), "stopped");
  EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0);
  EXPECT_EQ(r.entries(r.out), 0u);
  EXPECT_EQ(r.entries(r.tmp), 0u);
  // Only the first two children ever started, and both are gone.
  auto pid_bytes = sdtest::read_bytes(r.root / "pids");
  std::string pids(pid_bytes.begin(), pid_bytes.end());
  std::istringstream in(pids);
  int n = 0;
  // A failed kill with signal 0 means no process with that pid remains.
  for (pid_t pid; in >> pid; ++n) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_EQ(n, 2);
}

TEST(ReverseJob, StopWhileWritingTakesRemovesTheSession) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  JobRun r;
  make_golden_sources(r);
  // 320 bytes allow 10 frames per take at 32 bytes per frame.
  r.in.env.take_data_limit = 32 * 10;
  // The stop arrives with the first take's progress.
  struct StopShell : sdtest::FakeShell {
    std::atomic<bool>* stop = nullptr;
    bool emit(std::string_view ev, const Json& p) override {
      // The stop is set before the event is forwarded, so the job sees it on its very first take
      // progress.
      if (p.value("phase", "") == "write_takes") stop->store(true);
      return FakeShell::emit(ev, p);
    }
  } shell;
  shell.stop = r.in.stop.get();
  r.in.app = &shell;
  run_reverse_job(r.in);
  auto ev = shell.payloads();
  EXPECT_EQ(ev.back()["type"], "stopped");
  EXPECT_EQ(r.entries(r.out), 0u);
  EXPECT_EQ(r.entries(r.tmp), 0u);
}

// The copy to a slow card: a failing write and a stop in the middle both remove this
// run's session folder and its scratch, and leave an earlier session of that name alone.
TEST(ReverseJob, CopyFailureAndStopRemoveTheCopiedSession) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    const char* what;
    bool stop;
    std::string last;
  } cases[] = {
      {"card full", false,
       R"({"type":"error","message":"Copy to destination failed: destination is out of space. Partial output removed."})"},
      {"stop while copying", true, R"({"type":"stopped"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobRun r;
    make_golden_sources(r);
    r.volumes.vols.push_back({r.out.string(), true, false});
    fs::create_directories(r.out / "5C626DA5");
    sdtest::write_bytes(r.out / "5C626DA5" / "keep.bin", {7});
    std::atomic<int> writes{0};
    // The hook returns 0 on success or an errno value. Calls are counted: the first writes
    // through, and each later call either returns ENOSPC or sets the stop flag and then writes.
    stemcard::copy_hooks::set_write([&](int fd, const char* buf, std::size_t len) {
      // The first file copies; the second fails or sees the stop.
      if (writes++ == 0) return static_cast<int>(::write(fd, buf, len) == static_cast<ssize_t>(len) ? 0 : EIO);
      if (!c.stop) return ENOSPC;
      r.in.stop->store(true);
      return static_cast<int>(::write(fd, buf, len) == static_cast<ssize_t>(len) ? 0 : EIO);
    });
    run_reverse_job(r.in);
    // Clearing the hook returns later copies to normal writes.
    stemcard::copy_hooks::set_write(nullptr);
    EXPECT_EQ(r.last().dump(), c.last);
    EXPECT_EQ(r.entries(r.out), 1u);
    EXPECT_EQ(sdtest::read_bytes(r.out / "5C626DA5" / "keep.bin"), std::vector<std::uint8_t>{7});
    EXPECT_EQ(r.entries(r.tmp), 0u);
  }
}

TEST(ReverseJob, ParamsReader) {
  auto err = [](const std::string& text) {
    try {
      decode_reverse_params(stemcard::decode::parse_strict(text));
    } catch (const stemcard::decode::DecodeError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // In the object form, unknown keys such as "extra" are ignored, a missing channel_layout becomes
  // Auto, and a missing session_name stays empty.
  auto p = decode_reverse_params(Json::parse(
      R"({"output_dir":"/o","source_dir":"/s","track_list":["a"],"channel_prefix":true,"sample_rate":44100,"ffmpeg_path":"/f","extra":1})"));
  EXPECT_EQ(p.channel_layout, ChannelLayout::Auto);
  EXPECT_FALSE(p.session_name.has_value());
  EXPECT_EQ(p.sample_rate, 44100u);
  // The array form is positional: source, output, tracks, prefix, rate, layout, name, ffmpeg.
  auto a = decode_reverse_params(Json::parse(R"(["/s","/o",[],false,48000,"ch16","Show","/f"])"));
  EXPECT_EQ(a.channel_layout, ChannelLayout::Ch16);
  EXPECT_EQ(a.session_name, "Show");
  EXPECT_EQ(err(R"({"source_dir":"/s","output_dir":"/o","track_list":[],"channel_prefix":false,"sample_rate":1})"),
            "missing field `ffmpeg_path`");
  // parse_strict is used here so that a repeated key reaches the decoder and is reported.
  EXPECT_EQ(err(R"({"source_dir":"/s","source_dir":"/o"})"), "duplicate field `source_dir`");
  EXPECT_EQ(err(R"({"source_dir":"/s","output_dir":"/o","track_list":[],"channel_prefix":false,"sample_rate":48000.0,"ffmpeg_path":"/f"})"),
            "invalid type: floating point `48000.0`, expected u32");
}

TEST(ReverseJob, EventShapes) {
  EXPECT_EQ(progress_event({2.0f, "Normalizing 3 source file(s)…", {}, {}, {}, {}}).dump(),
            R"({"type":"progress","percent":2.0,"step":"Normalizing 3 source file(s)…"})");
  EXPECT_EQ(progress_event({91.8f, "x", 4, 1, 2, "write_takes"}).dump(),
            R"({"type":"progress","percent":91.8,"step":"x","eta_seconds":4,"bytes_done":1,"bytes_total":2,"phase":"write_takes"})");
  EXPECT_EQ(stopped_event().dump(), R"({"type":"stopped"})");
  // Half done after 3 s leaves 3 s. A quarter done after 0.5 s leaves 1.5 s, which rounds to 2.
  // The two cases that follow give no estimate.
  EXPECT_EQ(remaining_secs(0.5, 3.0), 3u);
  EXPECT_EQ(remaining_secs(0.01, 3.0), std::nullopt);
  EXPECT_EQ(remaining_secs(0.5, 0.4), std::nullopt);
  EXPECT_EQ(remaining_secs(0.25, 0.5), 2u);  // 1.5 rounds away from zero
}

// A normalised source past 4 GiB cannot state its length in a plain WAV header; reading only
// the stated part would silently cut the track, so it must fail.
TEST(ReverseJob, SourceLongerThanAWavCanStateFails) {
  TempDir tmp;
  const fs::path file = tmp.path() / "long.wav";
  unsigned char h[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                         16,  0,   0,   0,   1,    0,    1,    0,    0x80, 0xBB, 0,   0,   0,   0xEE, 2,   0,
                         4,   0,   32,  0,   'd',  'a',  't',  'a',  0xFF, 0xFF, 0xFF, 0xFF};
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(h), sizeof h);
  }
  // Sparse: no disk space is used for the hole.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(44 + (4ull << 30) + 4096)), 0);
  try {
    locate_wav_data(file, "Kick.flac");
    FAIL() << "expected a failure";
  } catch (const Failure& e) {
    // The user's source, not the scratch file it was normalised into.
    EXPECT_NE(std::string(e.what()).find("Kick.flac holds more than 4 GiB of normalised audio"), std::string::npos)
        << e.what();
  }
  // Exactly what the header states is fine.
  ASSERT_EQ(::truncate(file.c_str(), 44 + 4096), 0);
  // The data size becomes 4096 bytes, which with 4-byte samples matches the 1024 samples checked
  // below.
  h[40] = 0x00;
  h[41] = 0x10;
  h[42] = 0x00;
  h[43] = 0x00;
  {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(h), sizeof h);
  }
  WavData d = locate_wav_data(file, "Kick.flac");
  EXPECT_EQ(d.offset, 44u);
  EXPECT_EQ(d.samples, 1024u);
}

// A run killed outright (SIGKILL, power cut) cannot clean up: what it left on the card is
// marked as its unfinished work, and the start-up sweep removes exactly that.
TEST(ReverseJob, HardKillLeavesAMarkedSessionThatTheStartUpSweepRemoves) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    const char* what;
    bool keep_pointer;  // false: the temporary folder was emptied by a restart
  } cases[] = {{"found through its pointer file", true}, {"found in the last output folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobRun r;
    make_golden_sources(r);
    // Exactly 100 frames per take gives three takes.
    r.in.env.take_data_limit = 100 * 32;  // three takes

    // A finished session of an earlier run: unmarked by the time "complete" is sent.
    bool marked_at_complete = true;
    r.shell.on_event = [&](const std::string&, const Json& p) {
      if (p["type"] == "complete")
        marked_at_complete = fs::exists(r.out / "5C626DA5" / ".lock") || r.entries(r.tmp) != 0;
    };
    run_reverse_job(r.in);
    ASSERT_EQ(r.last()["type"], "complete");
    EXPECT_FALSE(marked_at_complete);
    r.shell.on_event = nullptr;
    // Folders the program did not make: one of a session's name without a lock, one of another
    // name with a dead owner's lock, and a link to a dead marked folder.
    const pid_t gone = [] {
      // A child that exits at once and is reaped leaves a pid that names no living process.
      pid_t p = ::fork();
      if (p == 0) ::_exit(0);
      ::waitpid(p, nullptr, 0);
      return p;
    }();
    fs::create_directories(r.out / "0000ABCD");
    sdtest::write_bytes(r.out / "0000ABCD" / "mine.wav", {1});
    // A lowercase name and a symlinked folder, both with dead locks, are expected to survive the
    // sweep.
    fs::create_directories(r.out / "5c626da9");
    std::ofstream(r.out / "5c626da9" / ".lock") << gone;
    fs::create_directories(r.root / "elsewhere");
    {
      std::ofstream(r.root / "elsewhere" / ".lock") << gone;
    }
    fs::create_directory_symlink(r.root / "elsewhere", r.out / "5C626DB0");

    // The next run dies while it writes its second take.
    r.shell.on_event = [](const std::string&, const Json& p) {
      // EXPECT_EXIT runs the job in a death-test child, so the SIGKILL ends only that child.
      // Whatever the child left on disk stays for the checks below.
      if (p.value("step", "") == "Writing take 00000002.WAV…") ::kill(::getpid(), SIGKILL);
    };
    EXPECT_EXIT(run_reverse_job(r.in), ::testing::KilledBySignal(SIGKILL), "");
    r.shell.on_event = nullptr;

    // Left behind: a take without a session log, in a folder marked with its dead owner.
    const fs::path killed = r.out / "5C626DA6";
    ASSERT_TRUE(fs::exists(killed / "00000001.WAV"));
    EXPECT_FALSE(fs::exists(killed / "SE_LOG.BIN"));
    auto lock = sdtest::read_bytes(killed / ".lock");
    const std::string pid_text(lock.begin(), lock.end());
    ASSERT_FALSE(pid_text.empty());
    EXPECT_EQ(pid_text.find_first_not_of("0123456789"), std::string::npos) << pid_text;
    // The pid in the lock belongs to the killed child, which no longer exists.
    EXPECT_NE(::kill(std::stoi(pid_text), 0), 0);
    std::vector<fs::path> pointers;
    for (auto& e : fs::directory_iterator(r.tmp))
      if (e.path().filename().string().rfind("stemcrd-session-", 0) == 0) pointers.push_back(e.path());
    ASSERT_EQ(pointers.size(), 1u);
    auto named = sdtest::read_bytes(pointers[0]);
    EXPECT_EQ(std::string(named.begin(), named.end()), killed.string());
    // With the pointer file gone, the sweep below can find the session only through the output
    // folder passed to it.
    if (!c.keep_pointer) fs::remove_all(r.tmp), fs::create_directories(r.tmp);

    stemcard::sweep_temp_folder(r.tmp);
    // When the pointer file is kept, no output folder is passed, so the pointer alone must lead
    // the sweep to the killed session.
    sweep_unfinished_sessions(r.tmp, c.keep_pointer ? std::nullopt : std::optional<fs::path>(r.out));

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(r.entries(r.tmp), 0u);  // the run's scratch folder and its pointer
    expect_golden_session(r.out / "5C626DA5", 100);
    EXPECT_EQ(sdtest::read_bytes(r.out / "0000ABCD" / "mine.wav"), std::vector<std::uint8_t>{1});
    EXPECT_TRUE(fs::exists(r.out / "5c626da9" / ".lock"));
    EXPECT_TRUE(fs::is_symlink(r.out / "5C626DB0"));
    EXPECT_TRUE(fs::exists(r.root / "elsewhere" / ".lock"));
  }
}
