// The headless runner as a process: reply line, exit status, configuration from the environment.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
struct InvokeRun {
  int status;
  std::string out;
};

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

InvokeRun run_invoke(const fs::path& home, const std::vector<std::string>& args) {
  std::string cmd = "env -u XDG_CONFIG_HOME HOME=" + shell_quote(home.string()) + " TMPDIR=" +
                    shell_quote(home.string()) + " " + shell_quote(std::string(STEMCARD_BINARY_DIR) + "/stemcard-invoke");
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

fs::path private_home() {
  fs::path h = fs::temp_directory_path() / ("stemcard-invoke-" + std::to_string(getpid()) + "-" +
                                            std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(h);
  fs::create_directories(h);
  return h;
}
}  // namespace

TEST(Invoke, RepliesAsOneJsonLine) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "stemcard-invoke not built";
  fs::path home = private_home();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"no_such_command"}, 1, "{\"ok\":false,\"error\":\"Command no_such_command not found\"}\n"},
      {{"open_folder", "{}"},
       1,
       "{\"ok\":false,\"error\":\"invalid args `path` for command `open_folder`: command open_folder missing required "
       "key path\"}\n"},
      {{"open_folder", "{\"path\":1}"},
       1,
       "{\"ok\":false,\"error\":\"invalid args `path` for command `open_folder`: invalid type: integer `1`, expected a "
       "string\"}\n"},
      {{"open_folder", "{not json"}, 2, ""},
      {{}, 2, ""},
  };
  for (const auto& c : cases) {
    InvokeRun r = run_invoke(home, c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.out, c.out);
  }
  // The start-up steps ran against HOME's configuration directory.
  EXPECT_TRUE(fs::is_directory(home / ".config" / "app.stemcard.desktop"));
  fs::remove_all(home);
}

TEST(Invoke, FatalStartUpStep) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "stemcard-invoke not built";
  fs::path home = private_home();
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "app.stemcard.desktop") << "in the way";
  InvokeRun r = run_invoke(home, {"open_folder", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  fs::remove_all(home);
}
