// The storage and ffmpeg commands through the real dispatcher.
#include <gtest/gtest.h>

#include <future>

#include "commands/command.h"
#include "lib/app_state.h"
#include "shell/api.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace stemcard {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Answers with no resource folder until a test sets one.
struct Shell : testing::FakeShell {
  // no_resources is the error text resource_dir gives while resources is unset; the ffmpeg test
  // expects it inside its message.
  Shell() { no_resources = "unknown path"; }
};

std::pair<bool, std::string> call(Shell& shell, const std::string& name, const Json& args) {
  // manage_state runs once per process, on the first call, so every test shares one AppState.
  static bool managed = [] {
    manage_state(std::make_shared<AppState>());
    return true;
  }();
  (void)managed;
  return testing::dispatch(shell, name, args);
}

TEST(StagingCommands, WavDirSize) {
  Shell shell;
  TempDir t;
  // The extension match ignores case. a.WAV and b.wav count and c.txt does not, giving 4 + 2 = 6
  // bytes over 2 files.
  write_file(t.path() / "a.WAV", "1234");
  write_file(t.path() / "b.wav", "12");
  write_file(t.path() / "c.txt", "12");
  auto good = call(shell, "get_wav_dir_size", {{"dir", t.path().string()}});
  EXPECT_TRUE(good.first);
  EXPECT_EQ(good.second, R"({"total_bytes":6,"wav_count":2})");
  auto bad = call(shell, "get_wav_dir_size", {{"dir", (t.path() / "nope").string()}});
  EXPECT_FALSE(bad.first);
  // A missing directory is reported as the OS error text inside a JSON string.
  EXPECT_EQ(bad.second, R"x("No such file or directory (os error 2)")x");
}

TEST(StagingCommands, StorageAndDiskChecksAnswerTheirRecords) {
  Shell shell;
  TempDir t;
  // card is never created under the temporary directory, yet the check still answers with a full
  // record.
  auto [ok, text] = call(shell, "check_conversion_storage",
                         {{"inputDir", (t.path() / "card").string()}, {"outputDir", t.path().string()},
                          {"numNamedTracks", 4}});
  ASSERT_TRUE(ok) << text;
  Json j = Json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the key names in the order items() yields them from the parsed reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "strategy", "staging_copy_bytes", "required_bytes",
                                            "available_bytes", "shortage_bytes"}));
  // With an input folder that does not exist, no staging copy bytes are counted.
  EXPECT_EQ(j["staging_copy_bytes"], 0);

  std::tie(ok, text) = call(shell, "check_disk_space",
                            {{"inputDir", t.path().string()}, {"outputDir", t.path().string()}, {"numNamedTracks", 4}});
  ASSERT_TRUE(ok) << text;
  j = Json::parse(text);
  // The empty input folder leads to an estimate of 0 output bytes, which fits, so shortage_bytes
  // is null.
  EXPECT_EQ(j["estimated_output_bytes"], 0);
  EXPECT_EQ(j["is_sufficient"], true);
  EXPECT_TRUE(j["shortage_bytes"].is_null());
}

TEST(StagingCommands, FfmpegPath) {
  Shell shell;
  auto none = call(shell, "get_ffmpeg_path", Json::object());
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.second, R"x("Could not locate resource directory: unknown path")x");
  TempDir t;
  // Once a resource folder is set, the command looks for resources/ffmpeg/ffmpeg under it, and an
  // empty file there is enough to be found.
  shell.resources = t.path();
  fs::create_directories(t.path() / "resources" / "ffmpeg");
  write_file(t.path() / "resources" / "ffmpeg" / "ffmpeg", "");
  auto found = call(shell, "get_ffmpeg_path", Json::object());
  EXPECT_TRUE(found.first);
  // The reply is the path encoded as a JSON string.
  EXPECT_EQ(found.second, Json((t.path() / "resources" / "ffmpeg" / "ffmpeg").string()).dump());
}

}  // namespace
}  // namespace stemcard
