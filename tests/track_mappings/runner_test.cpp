// Mappings and settings survive a restart: each call is a new process of the headless
// runner (start-up, real dispatcher) on the same configuration folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "build_config.h"
#include "support/programs.h"
#include "settings/settings.h"
#include "track_mappings/harness.h"
#include "track_mappings/store.h"

using namespace stemcard;
using stores_test::TempDir;

namespace {

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = std::string(STEMCARD_BINARY_DIR) + "/stemcard-invoke";
    if (::access(runner.c_str(), X_OK) != 0) GTEST_SKIP() << "no headless runner at " << runner;
  }
  // The reply line of one runner process.
  Json invoke(const std::string& command, const Json& args = Json::object(), const std::string& env = "") {
    std::string cmd = fmt::format("env XDG_CONFIG_HOME='{0}' HOME='{0}' TMPDIR='{0}' {1} '{2}' {3} '{4}' 2>&1", home.path().string(),
                                  env, runner, command, args.dump());
    std::string out = stemcard::testing::run_shell(cmd).out;
    return Json::parse(out.substr(0, out.find('\n')));
  }
  std::filesystem::path config_dir() const { return home.path() / build::kAppId; }

  TempDir home;
  std::string runner;
};

Json tracks() {
  Json l = Json::array();
  for (int i = 0; i < 32; ++i) l.push_back(i == 0 ? "Kick" : i == 5 ? "Vox" : "");
  return l;
}

}  // namespace

TEST_F(Runner, MappingsAndThemePersistAcrossProcesses) {
  Json created = invoke("create_track_mapping", {{"name", "Club"}, {"trackList", tracks()}, {"channelPrefix", true}});
  ASSERT_EQ(created["ok"], true) << created;
  Json list = invoke("get_track_mappings");
  ASSERT_EQ(list["value"].size(), 1u);
  EXPECT_EQ(list["value"][0], created["value"]);
  EXPECT_EQ(invoke("get_selected_mapping_id")["value"], created["value"]["id"]);

  Json settings = app_settings_to_json(AppSettings{});
  settings["theme"] = "light";
  EXPECT_EQ(invoke("save_settings", {{"settings", settings}}), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(invoke("get_settings")["value"]["theme"], "light");
}

TEST_F(Runner, KeyMaterialOverrideFromTheEnvironment) {
  const std::string env = "STEMCARD_STORE_PASSWORD=runner-test-password STEMCARD_STORE_SALT=runner-test-salt";
  ASSERT_EQ(invoke("set_selected_mapping", {{"id", "abc"}}, env)["ok"], true);
  // Written under the overriding key, readable by it and by nothing else.
  std::string file = stores_test::read_text(config_dir() / kStoreFileName);
  EXPECT_NE(decrypt_token(file, derive_store_key("runner-test-password", "runner-test-salt")).find(R"("selected_id":"abc")"),
            std::string::npos);
  EXPECT_THROW(decrypt_token(file, derive_store_key(build::kStorePassword, build::kStoreSalt)), TokenError);
  EXPECT_EQ(invoke("get_selected_mapping_id", Json::object(), env)["value"], "abc");
  EXPECT_EQ(invoke("get_selected_mapping_id")["value"], nullptr);
}

// Every runner is a second program window: a separate process on the same store.
TEST_F(Runner, ConcurrentProcessesLoseNoMapping) {
  constexpr int kProcesses = 20;
  std::vector<FILE*> pipes;
  for (int i = 0; i < kProcesses; ++i) {
    Json args = {{"name", fmt::format("Band {}", i)}, {"trackList", tracks()}, {"channelPrefix", false}};
    std::string cmd = fmt::format("env XDG_CONFIG_HOME='{0}' HOME='{0}' TMPDIR='{0}' {1} create_track_mapping '{2}' 2>&1",
                                  home.path().string(), runner, args.dump());
    pipes.push_back(::popen(cmd.c_str(), "r"));
    ASSERT_NE(pipes.back(), nullptr);
  }
  int answered_ok = 0;
  for (FILE* p : pipes) {
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    Json reply = Json::parse(out.substr(0, out.find('\n')));
    if (reply["ok"] == true) ++answered_ok;
  }
  EXPECT_EQ(answered_ok, kProcesses);
  EXPECT_EQ(list_mappings_sorted(MappingStore(config_dir())).size(), static_cast<std::size_t>(kProcesses));
}

// Temporary files of a save that was cut short are removed at the next start: only our own
// name pattern, only regular files.
TEST_F(Runner, InterruptedSavesAreRemovedAtStart) {
  namespace fs = std::filesystem;
  fs::create_directories(config_dir());
  const std::vector<std::string> ours = {".settings.json.tmp-0a1b2c3d4e5f", ".track_mappings.json.tmp-9f8e7d6c5b4a"};
  const std::vector<std::string> others = {".settings.json.tmp-NOTHEX", "settings.json.tmp-0a1b", ".other.json.tmp-0a1b",
                                           "notes.txt"};
  for (const auto& n : ours) stores_test::write_text(config_dir() / n, "half");
  for (const auto& n : others) stores_test::write_text(config_dir() / n, "keep");
  fs::create_directory(config_dir() / ".track_mappings.json.tmp-00ff");  // not a file we write
  ASSERT_EQ(invoke("get_settings")["ok"], true);
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(config_dir() / n)) << n;
  for (const auto& n : others) EXPECT_TRUE(fs::exists(config_dir() / n)) << n;
  EXPECT_TRUE(fs::is_directory(config_dir() / ".track_mappings.json.tmp-00ff"));
}
