// The four reverse commands through the real dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "commands/command.h"
#include "helpers.h"
#include "lib/app_state.h"
#include "staging/ffmpeg.h"

using stemcard::Json;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

// One AppState per test process (the dispatcher's store keeps the first).
std::shared_ptr<stemcard::AppState> state() {
  // Runs once per process: the state gets a config directory that lives as long as the process,
  // because cfg is static, and is registered before any dispatch.
  static std::shared_ptr<stemcard::AppState> s = [] {
    auto st = std::make_shared<stemcard::AppState>();
    static TempDir cfg;
    st->config_dir = cfg.path();
    stemcard::manage_state(st);
    return st;
  }();
  // Returns the registered state rather than s, so tests inspect the state the dispatcher uses.
  return stemcard::managed_state();
}

// Makes sure the state is registered before each dispatch. Replies and error messages both come
// back as JSON text, so an error parses to a JSON string that compares equal to plain text.
std::pair<bool, Json> call(sdtest::FakeShell& shell, const std::string& name, const Json& args) {
  state();
  auto [ok, text] = stemcard::testing::dispatch(shell, name, args);
  return {ok, Json::parse(text)};
}

using stemcard::testing::have_ffmpeg;

// Builds the 32-slot track list indexed by channel number minus one; unnamed channels stay empty
// strings, so mapping({{1, "Kick"}}) puts Kick in slot 0.
std::vector<std::string> mapping(std::initializer_list<std::pair<int, const char*>> named) {
  std::vector<std::string> t(32);
  for (auto& [ch, n] : named) t[ch - 1] = n;
  return t;
}

// Waits for the job's terminal event.
Json wait_terminal(sdtest::FakeShell& shell, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Polls every 20 ms until the limit; each event must be a reverse conversion event, and the
  // first complete, error or stopped one is returned. On timeout the result is JSON null, so
  // callers' checks on its type fail.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto& [name, p] : shell.events()) {
      EXPECT_EQ(name, "reverse_conversion_event");
      std::string t = p["type"];
      if (t == "complete" || t == "error" || t == "stopped") return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

}  // namespace

TEST(ReverseCommands, DiskCheckMeasuresAnOddSizedFmtChunkLikeAnEvenOne) {
  // 10 s of 48 kHz mono; the second file's fmt chunk is 17 bytes with its pad byte.
  TempDir even, odd;
  // 480000 frames is 10 s at 48 kHz. The header is 12 bytes of RIFF, 8 of fmt chunk header and 16
  // of fmt body, so the first 36 bytes end at the fmt body.
  sdtest::write_wav16(even / "Kick.wav", 48000, 1, std::vector<std::int16_t>(480000, 0));
  std::vector<std::uint8_t> b = sdtest::read_bytes(even / "Kick.wav");
  std::vector<std::uint8_t> padded(b.begin(), b.begin() + 36);
  padded.push_back(0);  // the 17th byte
  padded.push_back(0);  // its pad byte
  padded.insert(padded.end(), b.begin() + 36, b.end());
  // The fmt size field at offset 16 now says 17, and the RIFF size at offset 4 is the new file
  // length minus its own 8-byte header.
  sdtest::put_le(padded, 16, 17, 4);
  sdtest::put_le(padded, 4, static_cast<std::uint32_t>(padded.size() - 8), 4);
  sdtest::write_bytes(odd / "Kick.wav", padded);

  sdtest::FakeShell shell;
  for (const TempDir* dir : {&even, &odd}) {
    Json args = {{"sourceDir", dir->path().string()}, {"outputDir", dir->path().string()}, {"sampleRate", 48000},
                 {"trackList", mapping({{1, "Kick"}})}, {"channelPrefix", false}, {"channelLayout", "auto"}};
    auto [ok, d] = call(shell, "check_reverse_disk_space", args);
    ASSERT_TRUE(ok) << d;
    // Both files give 480000 × 32 + 32768 = 15392768, so the odd chunk and its pad byte do not
    // shift how the rest of the file is read.
    EXPECT_EQ(d["estimated_output_bytes"], 15392768);
  }
}

TEST(ReverseCommands, PreviewAndDiskCheck) {
  TempDir dir;
  sdtest::write_wav16(dir / "Kick.wav", 48000, 1, std::vector<std::int16_t>(48000, 0));  // 1 s
  sdtest::FakeShell shell;
  Json args = {{"sourceDir", dir.path().string()},
               {"trackList", mapping({{1, "Kick"}})},
               {"channelPrefix", false},
               {"channelLayout", "ch16"}};
  // ch16 fixes the session at 16 channels however many tracks match.
  auto [ok, v] = call(shell, "preview_reverse_match", args);
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v["matched_channels"], 1);
  EXPECT_EQ(v["session_channels"], 16);
  EXPECT_EQ(v["channels"][0]["matched_file"], "Kick.wav");

  Json dargs = {{"sourceDir", dir.path().string()}, {"outputDir", dir.path().string()}, {"sampleRate", 48000},
                {"trackList", mapping({{1, "Kick"}})}, {"channelPrefix", false}, {"channelLayout", "auto"}};
  auto [dok, d] = call(shell, "check_reverse_disk_space", dargs);
  ASSERT_TRUE(dok) << d;
  // One second is 48000 frames at 32 bytes each, plus the 32768 bytes the estimate adds per take.
  EXPECT_EQ(d["estimated_output_bytes"], 48000 * 32 + 32768);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the reply's keys must keep the order in which they
  // were written.
  for (auto& [k, _] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"estimated_output_bytes", "safety_margin_bytes", "total_required_bytes",
                                            "available_bytes", "is_sufficient", "shortage_bytes"}));

  dargs["sourceDir"] = (dir / "missing").string();
  auto [mok, m] = call(shell, "check_reverse_disk_space", dargs);
  // A missing source directory fails the command with the system's error text.
  EXPECT_FALSE(mok);
  EXPECT_EQ(m, "No such file or directory (os error 2)");

  // Argument errors are the command layer's.
  struct Case {
    const char* cmd;
    Json args;
    const char* text;
  } cases[] = {
      {"preview_reverse_match", {{"sourceDir", "/x"}, {"trackList", Json::array()}, {"channelPrefix", false}},
       "invalid args `channelLayout` for command `preview_reverse_match`: command preview_reverse_match missing required key channelLayout"},
      {"preview_reverse_match",
       {{"sourceDir", "/x"}, {"trackList", Json::array()}, {"channelPrefix", false}, {"channelLayout", "ch4"}},
       "invalid args `channelLayout` for command `preview_reverse_match`: unknown variant `ch4`, expected one of `auto`, `ch8`, `ch16`, `ch32`"},
      {"check_reverse_disk_space",
       {{"sourceDir", "/x"}, {"outputDir", "/x"}, {"sampleRate", -1}},
       "invalid args `sampleRate` for command `check_reverse_disk_space`: invalid value: integer `-1`, expected u32"},
      {"start_reverse_conversion", {{"params", {{"source_dir", "/s"}}}},
       "invalid args `params` for command `start_reverse_conversion`: missing field `output_dir`"},
  };
  // These texts come from the dispatcher's argument decoding: a missing key, an unknown layout
  // with the allowed list, a negative number for an unsigned field, and a missing field inside the
  // params object.
  for (const auto& c : cases) {
    auto [cok, cv] = call(shell, c.cmd, c.args);
    EXPECT_FALSE(cok);
    EXPECT_EQ(cv, c.text);
  }
}

TEST(ReverseCommands, StopBeforeStartNeverCancelsALaterRun) {
  sdtest::FakeShell shell;
  // Stop with no run in progress still succeeds with null and leaves the flag set.
  auto [ok, v] = call(shell, "stop_reverse_conversion", Json::object());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(v.is_null());
  EXPECT_TRUE(state()->reverse_stop_flag->load());
  // The start clears the flag, so the run goes past every point that looks at it.
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir root;
  fs::create_directories(root / "src");
  fs::create_directories(root / "res");
  // 480 frames is 10 ms of audio, enough for a complete run.
  sdtest::write_wav16(root / "src" / "Kick.wav", 48000, 1, std::vector<std::int16_t>(480, 100));
  sdtest::FakeShell runner(root / "res");
  auto found = stemcard::find_ffmpeg(runner);
  ASSERT_TRUE(found.path) << found.error;
  Json params = {{"source_dir", (root / "src").string()}, {"output_dir", (root / "out").string()},
                 {"track_list", mapping({{1, "Kick"}})}, {"channel_prefix", false},
                 {"sample_rate", 48000}, {"ffmpeg_path", *found.path}};
  auto [sok, sv] = call(runner, "start_reverse_conversion", {{"params", params}});
  EXPECT_TRUE(sok);
  EXPECT_TRUE(sv.is_null());
  // The flag set by the earlier stop is clear as soon as start returns.
  EXPECT_FALSE(state()->reverse_stop_flag->load());
  // Reaching complete shows the earlier stop did not cancel this run.
  Json t = wait_terminal(runner);
  EXPECT_EQ(t["type"], "complete") << t;
}

TEST(ReverseCommands, StartRunsTheJobWithTheFfmpegTheProgramFinds) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir root;
  fs::create_directories(root / "src");
  fs::create_directories(root / "res");
  sdtest::write_wav16(root / "src" / "Kick.wav", 48000, 1, std::vector<std::int16_t>(4800, 100));
  // Snare is stereo with 2400 frames, half of Kick's 4800, so the output length below follows
  // Kick.
  sdtest::write_wav16(root / "src" / "Snare.wav", 48000, 2, std::vector<std::int16_t>(2 * 2400, -7));
  sdtest::FakeShell shell(root / "res");
  auto found = stemcard::find_ffmpeg(shell);
  ASSERT_TRUE(found.path) << found.error;

  Json params = {{"source_dir", (root / "src").string()}, {"output_dir", (root / "out").string()},
                 {"track_list", mapping({{1, "Kick"}, {2, "Snare"}})}, {"channel_prefix", false},
                 {"sample_rate", 48000}, {"channel_layout", "auto"}, {"session_name", "Cmd"},
                 {"ffmpeg_path", *found.path}};
  // Start replies at once; the outcome arrives later as an event.
  auto [ok, v] = call(shell, "start_reverse_conversion", {{"params", params}});
  ASSERT_TRUE(ok) << v;
  Json t = wait_terminal(shell);
  ASSERT_EQ(t["type"], "complete") << t;
  fs::path session = t["stats"]["session_dir"].get<std::string>();
  EXPECT_EQ(session.parent_path(), root / "out");
  // 4800 frames at 32 bytes each plus the 32768-byte header.
  EXPECT_EQ(fs::file_size(session / "00000001.WAV"), 32768u + 4800 * 32);
  EXPECT_EQ(fs::file_size(session / "SE_LOG.BIN"), 2048u);

  // Another program under the ffmpeg_path key is refused before any work.
  sdtest::FakeShell other(root / "res");
  params["ffmpeg_path"] = "/bin/sh";
  params["output_dir"] = (root / "out2").string();
  // The call's own reply is ignored; the refusal is expected as an error event naming the path,
  // with no output directory made.
  call(other, "start_reverse_conversion", {{"params", params}});
  Json e = wait_terminal(other);
  EXPECT_EQ(e["type"], "error");
  EXPECT_NE(e["message"].get<std::string>().find("/bin/sh"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(root / "out2"));
}
