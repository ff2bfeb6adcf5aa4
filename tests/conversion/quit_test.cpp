// Quitting while a job runs, through the headless runner (the program's start-up, the real
// dispatcher and the same way out as the program): the job is stopped and cleans up, and no
// ffmpeg child, nor anything a wrapper started, outlives the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include "support.h"

using namespace convtest;
using stemcard::Json;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A process that has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

struct Runner {
  pid_t pid = -1;
  int status = 0;
  bool exited = false;
  // Waits for the runner's end, at most `limit`.
  bool wait(milliseconds limit) {
    auto until = steady_clock::now() + limit;
    while (steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return exited = true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  ~Runner() {
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

class QuitDuringJob : public ::testing::Test {
 protected:
  QuitDuringJob() {
    for (auto& d : {card, out, tmp, bin, pids, src}) fs::create_directories(d);
  }

  // The fake ffmpeg: leaves a background child behind, then stalls in the given phase
  // (marking it) or hands over to the real program.
  void write_fake(const std::string& stall_when) {
    write_script(bin / "ffmpeg", fmt::format(R"(pids='{}'
sleep 300 &
echo $! > "$pids/bg-$!"
echo $$ > "$pids/ff-$$"
if {}; then
  touch "$pids/stalled"
  exec sleep 300
fi
exec '{}' "$@"
)",
                                             pids.string(), stall_when, real));
  }

  Runner start(const std::string& command, const Json& args) {
    Runner r;
    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    r.pid = ::fork();
    if (r.pid == 0) {
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("HOME", root.path().c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root / "cfg").c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      int fd = ::open((root / "out.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      std::string runner = (fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke").string();
      std::string a = stemcard::dump_json(args);
      ::execl(runner.c_str(), runner.c_str(), command.c_str(), a.c_str(), nullptr);
      ::_exit(127);
    }
    return r;
  }

  std::vector<Json> lines() {
    std::istringstream in(read_text(root / "out.jsonl"));
    std::vector<Json> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(Json::parse(l));
    return out;
  }

  std::vector<pid_t> recorded() {
    std::vector<pid_t> out;
    for (auto& name : entries(pids))
      if (name != "stalled") out.push_back(std::stoi(name.substr(name.find('-') + 1)));
    return out;
  }

  TempDir root;
  fs::path card = root / "card", out = root / "out", tmp = root / "tmp", bin = root / "bin", pids = root / "pids",
           src = root / "src";
  // The real program, found on PATH before the fake's folder is put in front.
  std::string real = [] {
    std::string s;
    if (FILE* p = ::popen("command -v ffmpeg", "r")) {
      char buf[4096] = {0};
      if (std::fgets(buf, sizeof buf, p)) s = buf;
      ::pclose(p);
    }
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }();
};

TEST_F(QuitDuringJob, StopsCleansUpAndLeavesNoChild) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "runner not built";
  if (!stemcard::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  make_card_file(card / "00000001.WAV", 8, 0.25);
  make_card_file(card / "00000002.WAV", 8, 0.25);
  make_card_file(src / "Kick.wav", 1, 0.25);
  struct Case {
    const char* name;
    int sig;
    bool reverse;
    const char* stall_when;  // shell condition on the run's arguments
  } cases[] = {
      {"SIGTERM while extracting", SIGTERM, false, "[ \"$4\" != concat ]"},
      {"SIGINT while joining", SIGINT, false, "[ \"$4\" = concat ]"},
      {"SIGHUP while extracting", SIGHUP, false, "[ \"$4\" != concat ]"},
      {"SIGTERM while normalising", SIGTERM, true, "true"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& d : {out, tmp, pids}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    std::ofstream(out / ".DS_Store") << "user's";
    write_fake(c.stall_when);
    std::vector<std::string> tracks(32);
    tracks[0] = "Kick";
    tracks[1] = "Snare";
    Json params = c.reverse ? Json{{"source_dir", src.string()}, {"output_dir", out.string()}, {"track_list", tracks},
                                   {"channel_prefix", false},    {"sample_rate", 48000},
                                   {"ffmpeg_path", (bin / "ffmpeg").string()}}
                            : Json{{"input_dir", card.string()},  {"output_dir", out.string()},
                                   {"track_list", tracks},        {"channel_prefix", false},
                                   {"ffmpeg_path", (bin / "ffmpeg").string()}};
    Runner r = start(c.reverse ? "start_reverse_conversion" : "start_conversion", {{"params", params}});
    for (int i = 0; i < 3000 && !fs::exists(pids / "stalled"); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(fs::exists(pids / "stalled")) << read_text(root / "out.jsonl");
    ::kill(r.pid, c.sig);
    // The job is given a few seconds; the way out must not take much longer.
    ASSERT_TRUE(r.wait(seconds(15))) << "the runner did not end";
    bool stopped = false;
    for (auto& l : lines())
      if (l.contains("payload")) stopped = stopped || l["payload"]["type"] == "stopped";
    EXPECT_TRUE(stopped) << read_text(root / "out.jsonl");
    EXPECT_EQ(entries(out), std::vector<std::string>{".DS_Store"});
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
    ASSERT_FALSE(recorded().empty());
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (pid_t p : recorded()) all = all && ended(p);
      if (all) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    for (pid_t p : recorded()) EXPECT_TRUE(ended(p)) << "process " << p << " outlived the runner";
  }
}

// After the program is killed outright (SIGKILL, a power cut) its output folder holds
// nothing that looks finished but is not, and the next start removes the run's marked
// folder: through its pointer file, or through the last output folder in the settings when
// the temporary folder was emptied.
TEST_F(QuitDuringJob, NextStartRemovesWhatAKilledRunLeft) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "runner not built";
  if (!stemcard::testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  make_card_file(card / "00000001.WAV", 8, 0.25);
  make_card_file(card / "00000002.WAV", 8, 0.25);
  // The first take's pieces are written; the second take's extraction hangs.
  write_script(bin / "ffmpeg", fmt::format(R"(echo $$ > '{}'/ff-$$
case "$4" in *00000002*) touch '{}'/stalled; exec sleep 300;; esac
exec '{}' "$@"
)",
                                           pids.string(), pids.string(), real));
  for (bool wipe_tmp : {false, true}) {
    SCOPED_TRACE(wipe_tmp ? "temporary folder emptied" : "pointer file kept");
    for (auto& d : {out, tmp, pids, root / "cfg"}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    fs::create_directories(root / "cfg" / "app.stemcard.desktop");
    std::ofstream(root / "cfg" / "app.stemcard.desktop" / "settings.json")
        << Json{{"output_directory", out.string()}}.dump();
    std::vector<std::string> tracks = {"Kick", "Snare"};
    Json params = {{"input_dir", card.string()}, {"output_dir", out.string()}, {"track_list", tracks},
                   {"channel_prefix", false},    {"ffmpeg_path", (bin / "ffmpeg").string()}};
    {
      Runner r = start("start_conversion", {{"params", params}});
      for (int i = 0; i < 3000 && !fs::exists(pids / "stalled"); ++i) std::this_thread::sleep_for(milliseconds(10));
      ASSERT_TRUE(fs::exists(pids / "stalled")) << read_text(root / "out.jsonl");
      ::kill(r.pid, SIGKILL);
      ASSERT_TRUE(r.wait(seconds(10)));
    }
    // Only the run's marked folder is there: no piece, no track under a name of its own.
    std::vector<std::string> left = entries(out);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".stemcrd-", 0), 0u) << left[0];
    for (pid_t p : recorded()) {
      for (int i = 0; i < 200 && !ended(p); ++i) std::this_thread::sleep_for(milliseconds(10));
      EXPECT_TRUE(ended(p)) << "ffmpeg " << p << " outlived the killed runner";
    }
    if (wipe_tmp) {
      fs::remove_all(tmp);
      fs::create_directories(tmp);
    }
    Runner next = start("get_ffmpeg_path", Json::object());
    ASSERT_TRUE(next.wait(seconds(20)));
    EXPECT_EQ(entries(out), std::vector<std::string>{});
    EXPECT_EQ(entries(tmp), std::vector<std::string>{});
  }
}

}  // namespace
