// The headless runner as a process: reply line, exit status, configuration from the environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/programs.h"

namespace fs = std::filesystem;

namespace {
using InvokeRun = stemcard::testing::ShellRun;

// Wraps s in single quotes for the shell, and each embedded quote becomes '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

InvokeRun run_invoke(const fs::path& home, const std::vector<std::string>& args) {
  // XDG_CONFIG_HOME is removed so the configuration directory derives from the private HOME.
  // TMPDIR points there too, keeping every file the run makes inside the directory the test
  // deletes. Stderr is discarded so out holds only the JSON lines.
  std::string cmd = "env -u XDG_CONFIG_HOME HOME=" + shell_quote(home.string()) + " TMPDIR=" +
                    shell_quote(home.string()) + " " + shell_quote(std::string(STEMCARD_BINARY_DIR) + "/stemcard-invoke");
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>/dev/null";
  return stemcard::testing::run_shell(cmd);
}

fs::path private_home() {
  // The name joins the process id, gtest's random seed and the test name so that runs do not share
  // a directory; any leftover directory is removed first.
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
  // A command that runs and fails exits 1 with one JSON error line. Arguments that cannot be
  // parsed, or no arguments at all, exit 2 with nothing on standard output.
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
  // A plain file where the configuration directory must go makes the start-up step fail. The
  // runner exits 1 and, unlike a command error, prints no JSON line at all.
  std::ofstream(home / ".config" / "app.stemcard.desktop") << "in the way";
  InvokeRun r = run_invoke(home, {"open_folder", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  fs::remove_all(home);
}

// A started program inherits no descriptor beyond 0, 1 and 2, and whatever it prints does
// not reach the runner's standard output, which carries only the JSON lines.
TEST(Invoke, StartedProgramGetsNoExtraDescriptorAndNoStandardOutput) {
  if (!fs::exists(fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke")) GTEST_SKIP() << "stemcard-invoke not built";
  fs::path home = private_home();
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  fs::path marker = home / "inherited-marker";
  fs::path report = home / "report";
  {
    // A fake xdg-open found first on PATH. It prints to stdout, which must not reach the runner's
    // output, and records in report whether its /proc descriptor list names the marker file.
    std::ofstream s(bin / "xdg-open");
    // Writing report.tmp and then renaming it makes report appear only when complete, so the
    // polling loop below never reads a half-written verdict.
    s << "#!/bin/sh\n"
      << "echo 'from the started program'\n"
      << "if ls -l /proc/$$/fd | grep -q inherited-marker; then echo leaked; else echo clean; fi > "
      << shell_quote(report.string() + ".tmp") << "\n"
      << "mv " << shell_quote(report.string() + ".tmp") << " " << shell_quote(report.string()) << "\n";
  }
  // owner_all gives the owner read, write and execute, which is enough for the runner to start the
  // script.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // A descriptor without close-on-exec, as a library might leave one.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Same environment as run_invoke, plus a PATH whose first entry holds the fake xdg-open.
  std::string cmd = "env -u XDG_CONFIG_HOME HOME=" + shell_quote(home.string()) + " TMPDIR=" + shell_quote(home.string()) +
                    " PATH=" + shell_quote(bin.string() + ":/usr/bin:/bin") + " " +
                    shell_quote(std::string(STEMCARD_BINARY_DIR) + "/stemcard-invoke") + " open_folder " +
                    shell_quote(R"({"path":"/nowhere"})") + " 2>/dev/null";
  std::string out = stemcard::testing::run_shell(cmd).out;
  ::close(fd);
  // open_folder replies success without waiting for the started program, so its report is polled
  // for afterwards.
  EXPECT_EQ(out, "{\"ok\":true,\"value\":null}\n");
  // Up to 200 polls of 50 ms each, about ten seconds, before reading whatever is there.
  for (int i = 0; i < 200 && !fs::exists(report); ++i) ::usleep(50'000);
  std::ifstream r(report);
  std::string verdict;
  std::getline(r, verdict);
  // If the report never appeared, verdict stays empty and this check fails.
  EXPECT_EQ(verdict, "clean");
  fs::remove_all(home);
}

// Panic locations and debug information name files relative to the source root.
TEST(Invoke, NoBuildMachinePathInTheBinary) {
  fs::path bin = fs::path(STEMCARD_BINARY_DIR) / "stemcard-invoke";
  if (!fs::exists(bin)) GTEST_SKIP() << "stemcard-invoke not built";
  std::ifstream in(bin, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches the raw bytes for the source directory followed by a slash; any absolute source path
  // embedded in the binary would contain it.
  EXPECT_EQ(bytes.find(std::string(STEMCARD_SOURCE_DIR) + "/"), std::string::npos);
}
