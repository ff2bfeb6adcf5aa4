// start_conversion and stop_conversion through the real command dispatcher, in process
// and through the headless runner.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "commands/command.h"
#include "conversion/job.h"
#include "lib/app_state.h"
#include "staging/ffmpeg.h"
#include "support.h"

using namespace stemcard;
using namespace convtest;
namespace fs = std::filesystem;

namespace {

// Stores every reply under the mutex and wakes any waiter; the dispatcher may answer from another
// thread, so access is locked.
class RecordingReply : public ReplyHandle {
 public:
  void reply(bool ok, std::string json_text) override {
    std::lock_guard lock(mutex);
    answers.emplace_back(ok, std::move(json_text));
    cv.notify_all();
  }
  // Waits at most 30 seconds for the first answer, then returns {false, "<no reply>"} so a missing
  // reply fails the comparison instead of hanging the test; answers after the first are kept but
  // never returned.
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !answers.empty(); });
    return answers.empty() ? std::pair<bool, std::string>{false, "<no reply>"} : answers.front();
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> answers;
};

// Built once per process by the static initializer, so every test shares the state that
// managed_state hands back after manage_state registered it with the system temp folder as config
// dir.
std::shared_ptr<AppState> shared_state() {
  static std::shared_ptr<AppState> state = [] {
    auto s = std::make_shared<AppState>();
    s->config_dir = fs::temp_directory_path();
    manage_state(s);
    return managed_state();
  }();
  return state;
}

// The EXPECT checks that the dispatcher accepted the command name; the call then blocks until the
// reply handle is answered, with "main" as the target.
std::pair<bool, std::string> call(RecordingShell& shell, const std::string& name, Json args) {
  auto reply = std::make_shared<RecordingReply>();
  EXPECT_TRUE(dispatch_command(CommandRequest{name, std::move(args), reply, "main"}, &shell));
  return reply->wait();
}

// Two 8-channel takes of 0.25 s each, so every named slot becomes a 0.5 s track.
struct Fixture {
  Fixture() {
    fs::create_directories(card);
    fs::create_directories(out);
    fs::create_directories(tmp);
    make_card_file(card / "00000001.WAV", 8, 0.25);
    make_card_file(card / "00000002.WAV", 8, 0.25);
  }
  // Slot 2 is blank and skipped, so with channel_prefix the named slots 1 and 3 are numbered 01
  // and 02.
  Json params() {
    RecordingShell probe(root.path());
    return Json{{"input_dir", card.string()},     {"output_dir", out.string()},
                {"track_list", {"Kick", "", "Snare"}}, {"channel_prefix", true},
                {"ffmpeg_path", *find_ffmpeg(probe).path}};
  }
  TempDir root;
  fs::path card = root / "card";
  fs::path out = root / "out";
  fs::path tmp = root / "tmp";
};

}  // namespace

TEST(ConversionCommands, StartAnswersNullAndTheJobRunsDetached) {
  auto state = shared_state();
  Fixture f;
  RecordingShell shell(f.root.path());
  FakeVolumes vols;
  set_conversion_env({&vols, f.tmp, 2});

  // A stop before the start does not cancel the later run.
  EXPECT_EQ(call(shell, "stop_conversion", Json::object()), (std::pair<bool, std::string>{true, "null"}));
  EXPECT_TRUE(state->conversion_stop_flag->load());
  EXPECT_EQ(call(shell, "start_conversion", Json{{"params", f.params()}}),
            (std::pair<bool, std::string>{true, "null"}));
  auto end = shell.wait_terminal();
  set_conversion_env({});
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["type"], "complete") << end->dump();
  EXPECT_FALSE(state->conversion_stop_flag->load());
  EXPECT_EQ(entries(f.out), (std::vector<std::string>{"01-Kick.wav", "02-Snare.wav"}));
  // Gives the detached job thread time to finish before the fixture's folders are removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the job's thread winds down
}

TEST(ConversionCommands, ArgumentErrors) {
  shared_state();
  TempDir root;
  RecordingShell shell(root.path());
  struct Case {
    Json args;
    std::string answer;
  } cases[] = {
      {Json::object(), "\"invalid args `params` for command `start_conversion`: command start_conversion missing required key params\""},
      {Json{{"params", Json{{"input_dir", "/a"}, {"output_dir", "/b"}, {"track_list", Json::array()},
                            {"channel_prefix", false}}}},
       "\"invalid args `params` for command `start_conversion`: missing field `ffmpeg_path`\""},
  };
  // Each refusal answers false with the message as a JSON string, and no conversion event is sent.
  for (auto& c : cases) EXPECT_EQ(call(shell, "start_conversion", c.args), (std::pair<bool, std::string>{false, c.answer}));
  EXPECT_TRUE(shell.payloads().empty());
}

// The headless runner prints the reply and every event up to the terminal one.
TEST(ConversionCommands, HeadlessRunner) {
  // The runner is looked up in the build tree; the test is skipped rather than failed when it was
  // not built.
  fs::path invoke = fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke";
  if (!fs::exists(invoke)) GTEST_SKIP() << "stemcard-invoke is not built";
  Fixture f;
  fs::path home = f.root / "home";
  fs::create_directories(home);
  // HOME, XDG_CONFIG_HOME and TMPDIR keep the runner's config and scratch inside the fixture;
  // stdin is /dev/null, and the params JSON goes as one single-quoted argument.
  std::string cmd = fmt::format("env HOME='{}' XDG_CONFIG_HOME='{}/.config' TMPDIR='{}' '{}' start_conversion '{}' </dev/null",
                                home.string(), home.string(), f.tmp.string(), invoke.string(),
                                Json{{"params", f.params()}}.dump());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::vector<Json> lines;
  char buf[65536];
  while (std::fgets(buf, sizeof buf, pipe)) lines.push_back(Json::parse(buf));
  // pclose returns a wait status, so the exit code is read with WEXITSTATUS.
  int rc = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  // At least the reply line, one event and the terminal event.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(lines.back()["event"], "conversion_event");
  EXPECT_EQ(lines.back()["payload"]["type"], "complete") << lines.back().dump();
  EXPECT_EQ(lines.back()["payload"]["stats"]["tracks_created"], 2);
  EXPECT_EQ(entries(f.out), (std::vector<std::string>{"01-Kick.wav", "02-Snare.wav"}));
  // With TMPDIR pointed at tmp, an empty tmp shows the runner removed its scratch space.
  EXPECT_EQ(entries(f.tmp), std::vector<std::string>{});
}
