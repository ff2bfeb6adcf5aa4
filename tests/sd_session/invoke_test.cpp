// A reverse conversion through the headless runner: the program's start-up, the real
// dispatcher, the real ffmpeg lookup and job.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "helpers.h"

using stemcard::Json;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the runner with a private HOME, configuration and temporary folder; answers its
// output lines parsed as JSON.
std::vector<Json> invoke(const TempDir& home, const std::string& cmd, const Json& args,
                         const std::string& wrapper = "") {
  fs::path runner = fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke";
  fs::path out = home / "out.jsonl";
  std::string line = "env HOME=" + shell_quote(home.path().string()) +
                     " XDG_CONFIG_HOME=" + shell_quote((home / "cfg").string()) +
                     " TMPDIR=" + shell_quote((home / "tmp").string()) + " " + wrapper + shell_quote(runner.string()) + " " +
                     cmd + " " + shell_quote(stemcard::dump_json(args)) + " > " + shell_quote(out.string()) +
                     " 2>/dev/null";
  std::system(line.c_str());
  std::vector<Json> lines;
  auto bytes = sdtest::read_bytes(out);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(Json::parse(l));
  return lines;
}

}  // namespace

TEST(ReverseInvoke, SessionFromGeneratedStems) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "runner not built";
  if (!stemcard::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir home;
  fs::create_directories(home / "tmp");
  fs::create_directories(home / "src");
  // Generated stems in formats the card never sees: ffmpeg normalises them.
  for (auto [name, freq] : {std::pair{"Kick.flac", 60}, {"Snare.ogg", 200}, {"Bass.wav", 90}}) {
    std::string gen = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i " +
                      shell_quote(fmt::format("sine=frequency={}:sample_rate=44100:duration=0.5", freq)) + " " +
                      shell_quote((home / "src" / name).string());
    ASSERT_EQ(std::system(gen.c_str()), 0);
  }

  auto found = invoke(home, "get_ffmpeg_path", Json::object());
  ASSERT_FALSE(found.empty());
  ASSERT_TRUE(found[0]["ok"].get<bool>()) << found[0];

  std::vector<std::string> tracks(32);
  tracks[0] = "Kick";
  tracks[1] = "Snare";
  tracks[9] = "Bass";
  Json preview = invoke(home, "preview_reverse_match",
                        {{"sourceDir", (home / "src").string()}, {"trackList", tracks}, {"channelPrefix", false},
                         {"channelLayout", "auto"}})[0];
  ASSERT_TRUE(preview["ok"].get<bool>()) << preview;
  EXPECT_EQ(preview["value"]["session_channels"], 16);
  EXPECT_EQ(preview["value"]["matched_channels"], 3);

  Json params = {{"source_dir", (home / "src").string()}, {"output_dir", (home / "card").string()},
                 {"track_list", tracks}, {"channel_prefix", false}, {"sample_rate", 48000},
                 {"channel_layout", "auto"}, {"session_name", "Invoke"}, {"ffmpeg_path", found[0]["value"]}};
  auto lines = invoke(home, "start_reverse_conversion", {{"params", params}});
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].dump(), R"({"ok":true,"value":null})");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i]["event"], "reverse_conversion_event");
  Json last = lines.back()["payload"];
  ASSERT_EQ(last["type"], "complete") << last;
  EXPECT_EQ(lines[1]["payload"]["type"], "started");
  fs::path session = last["stats"]["session_dir"].get<std::string>();
  EXPECT_EQ(session.parent_path(), home / "card");
  // 0.5 s at 48 kHz, 16 channels.
  EXPECT_EQ(fs::file_size(session / "00000001.WAV"), 32768u + 24000 * 64);
  auto log = sdtest::read_bytes(session / "SE_LOG.BIN");
  ASSERT_EQ(log.size(), 2048u);
  EXPECT_EQ(sdtest::get_le32(log, 0x004), 16u);
  EXPECT_EQ(sdtest::get_le32(log, 0x018), 24000u);
  EXPECT_EQ(std::string(log.begin() + 0x610, log.begin() + 0x616), "Invoke");
  // The run's scratch folder is gone and its timing line is written.
  for (auto& e : fs::directory_iterator(home / "tmp")) ADD_FAILURE() << e.path();
  bool timing = false;
  for (auto& p : fs::recursive_directory_iterator(home / "cfg"))
    timing = timing || p.path().filename() == "conversion_timings.jsonl";
  EXPECT_TRUE(timing);
}

// A write past the file-size limit fails with its system error and the job reports it; the
// signal that limit raises would otherwise end the process mid-job without a word.
TEST(ReverseInvoke, FileSizeLimitIsAnErrorNotACrash) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "runner not built";
  if (!stemcard::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit not installed";
  TempDir home;
  fs::create_directories(home / "tmp");
  fs::create_directories(home / "src");
  // One second: its normalised file (192 KB) fits under the limit, the 8-channel take (1.5 MB) does not.
  std::string gen = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=60:sample_rate=48000:duration=1 " +
                    shell_quote((home / "src" / "Kick.wav").string());
  ASSERT_EQ(std::system(gen.c_str()), 0);
  auto found = invoke(home, "get_ffmpeg_path", Json::object());
  ASSERT_FALSE(found.empty());
  std::vector<std::string> tracks(32);
  tracks[0] = "Kick";
  Json params = {{"source_dir", (home / "src").string()}, {"output_dir", (home / "card").string()},
                 {"track_list", tracks}, {"channel_prefix", false}, {"sample_rate", 48000},
                 {"ffmpeg_path", found[0]["value"]}};
  auto lines = invoke(home, "start_reverse_conversion", {{"params", params}}, "prlimit --fsize=500000 ");
  ASSERT_GE(lines.size(), 2u);
  Json last = lines.back()["payload"];
  ASSERT_EQ(last["type"], "error") << last;
  EXPECT_EQ(last["message"], "Generation failed: File too large (os error 27). Partial output removed.");
  EXPECT_TRUE(fs::is_empty(home / "card"));
  EXPECT_TRUE(fs::is_empty(home / "tmp"));
}

// SIGKILL of a real run through the runner: the next start of the program removes the
// session folder the run left on the card, and nothing else there.
TEST(ReverseInvoke, StartAfterAHardKillRemovesTheUnfinishedSession) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "runner not built";
  struct Case {
    const char* what;
    bool temp_emptied;  // a restart emptied the temporary folder: only the settings name the card
  } cases[] = {{"pointer file in the temporary folder", false}, {"last output folder in the settings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path card = home / "card", tmp = home / "tmp", bin = home / "bin";
    for (auto& d : {card, tmp, bin, home / "src", home / "cfg" / "app.stemcard.desktop"}) fs::create_directories(d);
    sdtest::write_bytes(home / "src" / "Kick.wav", {0});
    // An ffmpeg that never finishes: the run is still normalising when it is killed.
    stemcard::testing::write_script(bin / "ffmpeg", "echo $$ >> '" + (home / "children").string() + "'\nexec sleep 30");
    {
      std::ofstream(home / "cfg" / "app.stemcard.desktop" / "settings.json")
          << stemcard::dump_json(Json{{"reverse_output_dir", card.string()}});
    }
    // What the card held before: a finished session and a folder of the user's.
    fs::create_directories(card / "5C000000");
    sdtest::write_bytes(card / "5C000000" / "00000001.WAV", {1});
    sdtest::write_bytes(card / "5C000000" / "SE_LOG.BIN", {2});
    fs::create_directories(card / "Backups");

    const char* sys_path = std::getenv("PATH");
    const std::string path_env = "PATH=" + shell_quote(bin.string() + ":" + (sys_path ? sys_path : "/usr/bin:/bin")) + " ";
    auto found = invoke(home, "get_ffmpeg_path", Json::object(), path_env);
    ASSERT_FALSE(found.empty());
    ASSERT_EQ(found[0]["value"], (bin / "ffmpeg").string());
    std::vector<std::string> tracks(32);
    tracks[0] = "Kick";
    Json params = {{"source_dir", (home / "src").string()}, {"output_dir", card.string()}, {"track_list", tracks},
                   {"channel_prefix", false}, {"sample_rate", 48000}, {"ffmpeg_path", found[0]["value"]}};
    // Through a shell that becomes the runner, so that the pid is the runner's.
    const std::string line = "exec env " + path_env + "HOME=" + shell_quote(home.path().string()) +
                             " XDG_CONFIG_HOME=" + shell_quote((home / "cfg").string()) + " TMPDIR=" +
                             shell_quote(tmp.string()) + " " +
                             shell_quote((fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke").string()) +
                             " start_reverse_conversion " + shell_quote(stemcard::dump_json(Json{{"params", params}})) +
                             " >/dev/null 2>&1";
    pid_t runner = ::fork();
    if (runner == 0) {
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(runner, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(home / "children"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(runner, SIGKILL);
    ::waitpid(runner, nullptr, 0);
    ASSERT_TRUE(fs::exists(home / "children")) << "the run never reached its normalisation";

    // Left behind: the reserved session, marked with its dead owner's pid.
    std::vector<fs::path> left;
    for (auto& e : fs::directory_iterator(card))
      if (e.path().filename() != "5C000000" && e.path().filename() != "Backups") left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    auto lock = sdtest::read_bytes(left[0] / ".lock");
    EXPECT_EQ(std::string(lock.begin(), lock.end()), std::to_string(runner));
    if (c.temp_emptied) {
      fs::remove_all(tmp);
      fs::create_directories(tmp);
    }

    // The next start.
    auto answer = invoke(home, "get_wav_dir_size", {{"dir", card.string()}});
    ASSERT_FALSE(answer.empty());
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(card / "5C000000" / "SE_LOG.BIN"));
    EXPECT_TRUE(fs::is_directory(card / "Backups"));
    for (auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left in the temporary folder: " << e.path();
  }
}
