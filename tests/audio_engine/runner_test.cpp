// The real start-up and ALSA through the headless runner: with an .asoundrc that sends
// "default" to a file over the null device there is a working output; without one this
// machine has none and the program runs on without audio.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "build_config.h"
#include "support/programs.h"
#include "track_mappings/harness.h"

using namespace stemcard;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAsoundrc = R"(pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  format "raw"
}
)";

class AudioRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = std::string(STEMCARD_BINARY_DIR) + "/stemcard-invoke";
    if (::access(runner.c_str(), X_OK) != 0) GTEST_SKIP() << "no headless runner at " << runner;
  }
  // Everything the runner printed (standard error included).
  std::string invoke(const std::string& command, const Json& args = Json::object()) {
    std::string cmd = fmt::format("env XDG_CONFIG_HOME='{0}/.config' HOME='{0}' TMPDIR='{0}' '{1}' {2} '{3}' 2>&1",
                                  home.path().string(), runner, command, args.dump());
    return stemcard::testing::run_shell(cmd).out;
  }
  std::string log_text() { return stores_test::read_text(home.path() / ".config" / build::kAppId / "troubleshoot.log"); }

  stores_test::TempDir home;
  std::string runner;
};

}  // namespace

TEST_F(AudioRunner, NoDevice) {
  struct stat st{};
  if (::stat("/dev/snd", &st) == 0) GTEST_SKIP() << "this machine has a sound card";
  // ALSA's complaints about the missing card stay off the terminal: the reply is all.
  EXPECT_EQ(invoke("mixer_play"),
            R"({"ok":false,"error":"Audio output is unavailable on this system. Connect an audio device and restart the app."})"
            "\n");
  std::string log = log_text();
  EXPECT_NE(log.find("[WARN] audio_engine Native audio engine unavailable (non-fatal): Audio config error: "), std::string::npos)
      << log;
  EXPECT_EQ(invoke("get_mixer_tracks"), "{\"ok\":false,\"error\":\"No mixer output directory set\"}\n");
  EXPECT_EQ(invoke("is_mixer_supported"), "{\"ok\":true,\"value\":false}\n");
}

TEST_F(AudioRunner, DeviceThroughAsoundrc) {
  stores_test::write_text(home.path() / ".asoundrc", kAsoundrc);
  EXPECT_EQ(invoke("mixer_play"), "{\"ok\":true,\"value\":null}\n");
  EXPECT_EQ(invoke("mixer_seek", {{"seconds", 2.0}}), "{\"ok\":true,\"value\":null}\n");
  EXPECT_EQ(invoke("mixer_get_time"), "{\"ok\":true,\"value\":0.0}\n");
  EXPECT_EQ(invoke("get_mixer_tracks"), "{\"ok\":false,\"error\":\"No mixer output directory set\"}\n");
  EXPECT_EQ(log_text().find("audio_engine"), std::string::npos) << log_text();
}
