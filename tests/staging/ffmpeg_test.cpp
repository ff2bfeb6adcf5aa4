/*
 * Tests the FFmpeg staging layer: starting a child with a clean environment, capturing its
 * standard error, and waiting on it under a watchdog that kills it when the output file stops
 * growing or a stop flag is set. Most tests run small shell scripts named ffmpeg from a temporary
 * folder, so that stalling, exiting, flooding standard error or leaving background children can be
 * produced on demand. A spawned FfmpegChild is handed to wait_with_watchdog together with the
 * output path it should be writing, a stop flag and a window. The test then reads the WaitOutcome
 * and the child's captured standard error. The find_ffmpeg tests use a FakeShell for the resource
 * folder and a PATH narrowed to one test folder, and the last test runs a real ffmpeg only when
 * one is installed.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "shell/api.h"
#include "staging/ffmpeg.h"
#include "support/fake_shell.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace stemcard {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Resource lookup fails with this message until a test assigns shell.resources;
// NoResourceFolderFailsAtOnce expects it quoted in the error.
struct FakeShell : testing::FakeShell {
  FakeShell() { no_resources = "no resource folder here"; }
};

// Writes body as an executable script at dir/name and returns its path, which the tests pass to
// spawn as the program to run.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  return testing::write_script(dir / name, body);
}

// Signal 0 only probes for the process, so ESRCH means it no longer exists; a zombie still exists
// until reaped, so this is false for it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Short enough for stall tests; kRelaxed where a slow start under load must not count.
const WatchdogConfig kShort{milliseconds(400)};
// With a 400 ms window the watchdog polls every 80 ms, as the poll-interval test shows.
const WatchdogConfig kRelaxed{seconds(30)};
// Never set; passed by reference wherever cancellation is not what is tested.
std::atomic<bool> no_stop{false};

// Lines are split on newline with a trailing carriage return dropped, whitespace-only lines are
// skipped, the last six are kept and joined by a newline plus four spaces. In the fifth case the
// non-blank lines are 1, 2, 3 and 4 to 10, ten in all, so 5 to 10 remain; spaces inside a kept
// line survive.
TEST(FfmpegStderrTail, LastSixNonBlankLinesIndented) {
  struct Case {
    std::string text, tail;
  } cases[] = {
      {"", ""},
      {"\n  \n\t\n", ""},
      {"only", "only"},
      {"a\r\nb\n", "a\n    b"},
      {"1\n\n2\n3\n \n4\n5\n6\n7\n8\n9\n10", "5\n    6\n    7\n    8\n    9\n    10"},
      {"  keeps its spaces  \n", "  keeps its spaces  "},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg_stderr_tail(c.text), c.tail) << c.text;
}

// The poll is a fifth of the window: 400 ms gives 80 ms, while 20 ms would give 4 ms and is raised
// to 10 ms.
TEST(WatchdogConfig, PollIsAFifthOfTheWindowWithinBounds) {
  EXPECT_EQ(WatchdogConfig{}.poll_interval(), milliseconds(250));
  EXPECT_EQ(WatchdogConfig{milliseconds(400)}.poll_interval(), milliseconds(80));
  EXPECT_EQ(WatchdogConfig{milliseconds(20)}.poll_interval(), milliseconds(10));
  EXPECT_EQ(default_watchdog_config().window, seconds(60));
}

// The output file is never written, but the script exits well inside the 30 s window, so the wait
// succeeds and the non-zero exit is reported in status rather than as an error.
TEST(FfmpegChild, ExitStatusAndStandardError) {
  TempDir t;
  fs::path fake = script(t.path(), "ffmpeg", "printf 'first\\n\\nsecond\\r\\n' >&2; printf 'last' >&2; exit 3");
  auto child = FfmpegChild::spawn(fake.string(), {"-i", "x"});
  WaitOutcome w = wait_with_watchdog(*child, t.path() / "never-written.wav", no_stop, kRelaxed);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_TRUE(w.status->exited);
  EXPECT_EQ(w.status->code, 3);
  EXPECT_FALSE(w.status->success());
  // stderr_text keeps the raw bytes, blank line and carriage return included; only the tail cleans
  // them.
  EXPECT_EQ(child->stderr_text(), "first\n\nsecond\r\nlast");
  // Shows how a failure message is built from a fixed prefix and the indented tail.
  EXPECT_EQ("FFmpeg extraction failed (ch.3):\n    " + ffmpeg_stderr_tail(child->stderr_text()),
            "FFmpeg extraction failed (ch.3):\n    first\n    second\n    last");
}

TEST(FfmpegChild, StdinIsDevNullAndNoOtherDescriptorIsInherited) {
  // A descriptor opened without close-on-exec, as a library might.
  int leaked = ::open("/dev/null", O_RDONLY);
  // The number must be above the three standard descriptors so the " N -> " search below cannot
  // match stdin, stdout or stderr.
  ASSERT_GE(leaked, 3);
  // The shell lists its own open descriptors on standard error; what it prints on standard output
  // must not reach stderr_text.
  auto child = FfmpegChild::spawn("/bin/sh", {"-c", "ls -l /proc/$$/fd >&2; echo to-stdout"});
  ExitStatus st = child->wait();
  ::close(leaked);
  EXPECT_TRUE(st.success());
  std::string err = child->stderr_text();
  EXPECT_NE(err.find(" 0 -> /dev/null\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(" " + std::to_string(leaked) + " -> "), std::string::npos) << err;
  EXPECT_EQ(err.find("to-stdout"), std::string::npos) << err;
}

TEST(FfmpegChild, StartsWithDefaultSignalsAndNoneBlocked) {
  // The program ignores SIGPIPE and SIGXFSZ and catches others; ffmpeg must not inherit that.
  struct sigaction ign {}, caught {}, old_pipe {}, old_xfsz {}, old_usr1 {};
  ign.sa_handler = SIG_IGN;
  // Unary plus turns the captureless lambda into a plain function pointer. A caught signal falls
  // back to default across exec anyway; ignored signals would survive exec, which is what SigIgn
  // checks.
  caught.sa_handler = +[](int) {};
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  ::sigaction(SIGXFSZ, &ign, &old_xfsz);
  ::sigaction(SIGUSR1, &caught, &old_usr1);
  // exec makes cat replace the shell, so the status read is that of the spawned process itself.
  auto child = FfmpegChild::spawn("/bin/sh", {"-c", "exec cat /proc/self/status >&2"});
  ExitStatus st = child->wait();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGXFSZ, &old_xfsz, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(st.success());
  std::string status = child->stderr_text();
  // The blocked-signal mask must be empty, as must the ignored set on the next check.
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

// sleep never writes, so the watchdog kills it after the window; no status is returned, and
// finishing well under sleep's 30 s shows the kill came from the watchdog.
TEST(Watchdog, KillsAChildThatNeverWrites) {
  TempDir t;
  fs::path fake = script(t.path(), "ffmpeg", "exec sleep 30");
  auto child = FfmpegChild::spawn(fake.string(), {});
  auto t0 = steady_clock::now();
  WaitOutcome w = wait_with_watchdog(*child, t.path() / "out.wav", no_stop, kShort);
  EXPECT_EQ(w.error, "FFmpeg stalled (no progress for the watchdog window)");
  EXPECT_FALSE(w.status.has_value());
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  // The killed child is also reaped, so process_gone can see it vanish instead of lingering as a
  // zombie.
  EXPECT_TRUE(child->reaped());
  EXPECT_TRUE(process_gone(child->pid()));
}

// A file that exists but stops growing is still a stall: progress means growth, not mere
// existence.
TEST(Watchdog, StallAfterSomeOutput) {
  TempDir t;
  fs::path out = t.path() / "out.wav";
  fs::path fake = script(t.path(), "ffmpeg", "printf 'RIFF' > \"$1\"; exec sleep 30");
  auto child = FfmpegChild::spawn(fake.string(), {out.string()});
  WaitOutcome w = wait_with_watchdog(*child, out, no_stop, kShort);
  EXPECT_EQ(w.error, kWaitStalled);
  EXPECT_TRUE(process_gone(child->pid()));
}

// A missing output file is no error when the child exits before the window ends.
TEST(Watchdog, ChildThatExitsWithoutWritingEndsNormally) {
  TempDir t;
  fs::path fake = script(t.path(), "ffmpeg", "exit 0");
  auto child = FfmpegChild::spawn(fake.string(), {});
  WaitOutcome w = wait_with_watchdog(*child, t.path() / "out.wav", no_stop, kRelaxed);
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_TRUE(w.status->success());
}

// Thirty writes of four bytes give the 120 bytes checked below; each write resets the one-second
// window.
TEST(Watchdog, SteadyWriterIsNeverKilled) {
  TempDir t;
  fs::path out = t.path() / "out.wav";
  // Writes every 0.1 s for 3 s: three times the window in all, never a window-long pause.
  fs::path fake = script(t.path(), "ffmpeg", "i=0; while [ $i -lt 30 ]; do printf 'xxxx' >> \"$1\"; sleep 0.1; i=$((i+1)); done");
  auto child = FfmpegChild::spawn(fake.string(), {out.string()});
  WaitOutcome w = wait_with_watchdog(*child, out, no_stop, WatchdogConfig{seconds(1)});
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_TRUE(w.status->success());
  EXPECT_EQ(fs::file_size(out), 120u);
}

TEST(Watchdog, StopFlagKillsAtTheNextPoll) {
  TempDir t;
  fs::path fake = script(t.path(), "ffmpeg", "exec sleep 30");
  {
    // Already set, so even with the default 60 s window the wait cancels at its first poll.
    std::atomic<bool> stop{true};
    auto child = FfmpegChild::spawn(fake.string(), {});
    WaitOutcome w = wait_with_watchdog(*child, t.path() / "out.wav", stop);  // the real 60 s window
    EXPECT_EQ(w.error, "Cancelled");
    EXPECT_TRUE(process_gone(child->pid()));
  }
  {
    std::atomic<bool> stop{false};
    auto child = FfmpegChild::spawn(fake.string(), {});
    // Sets the atomic flag from another thread after 300 ms; the wait must notice within a poll or
    // two, far short of the 60 s window.
    std::thread setter([&] {
      std::this_thread::sleep_for(milliseconds(300));
      stop = true;
    });
    auto t0 = steady_clock::now();
    WaitOutcome w = wait_with_watchdog(*child, t.path() / "out.wav", stop);
    // Joined before the checks so the thread cannot outlive the captured flag.
    setter.join();
    EXPECT_EQ(w.error, kWaitCancelled);
    EXPECT_LT(steady_clock::now() - t0, seconds(5));
    EXPECT_TRUE(process_gone(child->pid()));
  }
}

// Unless standard error is drained while the child runs, the pipe fills, the script blocks before
// writing its output and the watchdog reports a stall.
TEST(Watchdog, ChattyStandardErrorNeverBlocksTheChild) {
  TempDir t;
  fs::path out = t.path() / "out.wav";
  // 2 MiB on stderr, far more than a pipe holds, before the output appears.
  fs::path fake = script(t.path(), "ffmpeg",
                         "head -c 2097152 /dev/zero | tr '\\0' 'e' >&2; echo >&2; echo 'final line' >&2; "
                         "printf 'data' > \"$1\"");
  auto child = FfmpegChild::spawn(fake.string(), {out.string()});
  WaitOutcome w = wait_with_watchdog(*child, out, no_stop, WatchdogConfig{seconds(20)});
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_TRUE(w.status->success());
  std::string err = child->stderr_text();
  // At most 256 KiB of standard error is kept, yet the kept text still ends with the script's last
  // lines.
  EXPECT_LE(err.size(), 256u * 1024);
  // rfind finds the indent before the tail's last line, and adding 4 skips that indent.
  EXPECT_EQ(ffmpeg_stderr_tail(err).substr(ffmpeg_stderr_tail(err).rfind("    ") + 4), "final line");
}

TEST(FfmpegChild, SpawnFailureAndUnwaitedChildIsKilled) {
  try {
    // spawn throws std::system_error when the program cannot be started; FAIL is reached only if
    // it returns.
    FfmpegChild::spawn("/nonexistent/ffmpeg", {});
    FAIL();
  } catch (const std::system_error& e) {
    // The error code from the exception is turned into text with the OS error number appended.
    EXPECT_EQ(ffmpeg_spawn_error(e.code().value()), "Failed to spawn FFmpeg: No such file or directory (os error 2)");
  }
  auto child = FfmpegChild::spawn("sleep", {"30"});
  pid_t pid = child->pid();
  // Destroying a child that was never waited on kills it, and reaps it too, since process_gone is
  // false for a zombie.
  child.reset();
  EXPECT_TRUE(process_gone(pid));
}

// A wrapper's own children are ended with it: on a stop, a stall, after it exits, at the
// program's way out; and the child itself dies with the thread that started it.
TEST(FfmpegChild, NothingItStartedOutlivesIt) {
  TempDir t;
  // Each run of the script below writes its own pid to a file named after it and its background
  // sleep's pid to that name plus "-bg", so one run yields two files.
  fs::path pids = t.path() / "pids";
  fs::create_directories(pids);
  // Leaves a background child behind and then stalls (or exits at once when told to).
  fs::path fake = script(t.path(), "ffmpeg",
                         "sleep 300 &\necho $! > \"" + pids.string() + "/$$-bg\"\n"
                         "echo $$ > \"" + pids.string() + "/$$\"\n"
                         "[ \"$1\" = exit ] && exit 0\nexec sleep 300\n");
  // A pid file counts once its line is whole: the shell creates it before it writes.
  auto recorded = [&] {
    // Partly written pid files are skipped, so the vector holds only pids whose line is complete.
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator(pids)) {
      std::string line = read_file(e.path());
      if (!line.empty() && line.back() == '\n') out.push_back(std::stoi(line));
    }
    return out;
  };
  auto wait_started = [&](std::size_t n) {
    // Polls for up to 500 × 10 ms = 5 s; the ASSERT ends only this lambda, not the test.
    for (int i = 0; i < 500 && recorded().size() < n; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(recorded().size(), n);
  };
  // A zombie has ended; only its parent's wait is missing.
  auto ended = [](pid_t pid) {
    if (process_gone(pid)) return true;
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The state follows the last ')', since the command name in parentheses may contain ')'
    // itself; the letter sits two characters on, after a space.
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  };
  auto all_ended = [&] {
    // Gives every recorded process up to 200 × 10 ms = 2 s to end.
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (pid_t p : recorded()) all = all && ended(p);
      if (all) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  };
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"stop",
       [&] {
         std::atomic<bool> stop{false};
         auto child = FfmpegChild::spawn(fake.string(), {});
         wait_started(2);
         // Set before the wait begins, so the first poll cancels.
         stop = true;
         EXPECT_EQ(wait_with_watchdog(*child, t.path() / "out.wav", stop).error, kWaitCancelled);
       }},
      {"stall",
       [&] {
         auto child = FfmpegChild::spawn(fake.string(), {});
         wait_started(2);
         EXPECT_EQ(wait_with_watchdog(*child, t.path() / "out.wav", no_stop, kShort).error, kWaitStalled);
       }},
      {"exit with a child left behind",
       [&] {
         // The script exits at once with a background sleep still running; a clean exit must end
         // that sleep as well.
         auto child = FfmpegChild::spawn(fake.string(), {"exit"});
         WaitOutcome w = wait_with_watchdog(*child, t.path() / "out.wav", no_stop, kRelaxed);
         ASSERT_TRUE(w.ok()) << w.error;
         EXPECT_TRUE(w.status->success());
       }},
      {"the program's way out",
       [&] {
         auto child = FfmpegChild::spawn(fake.string(), {});
         wait_started(2);
         kill_all_ffmpeg_children();
         // After the program-wide kill, the wait reports a death by signal, not success.
         EXPECT_FALSE(child->wait().success());
       }},
      {"the starting thread ends",
       [&] {
         // The child is spawned and released on a thread that then exits; a parent-death signal
         // fires when the forking thread ends, so the child should die though this process lives
         // on.
         FfmpegChild* leaked = nullptr;
         // Stands in for the program being killed; the signal reaches the child only.
         std::thread([&] { leaked = FfmpegChild::spawn("sleep", {"300"}).release(); }).join();
         pid_t pid = leaked->pid();
         for (int i = 0; i < 500 && !ended(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
         EXPECT_TRUE(ended(pid)) << "the parent-death signal did not end the child";
         // The pointer still owns the dead child, so waiting reaps it before the delete.
         EXPECT_FALSE(leaked->wait().success());
         delete leaked;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pids folder per case makes recorded() reflect only that case's processes.
    fs::remove_all(pids);
    fs::create_directories(pids);
    c.run();
    EXPECT_TRUE(all_ended());
    // Background children of a wrapper are reparented, not ours to reap; they must be gone.
    for (pid_t p : recorded()) EXPECT_TRUE(ended(p)) << p;
  }
}

// PATH is process-wide, so SetUp saves it and TearDown restores it after only_path has narrowed it
// to the test's bin folder, where the which and where scripts live.
class FindFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    fs::create_directories(bin_);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void only_path(const fs::path& dir) { ::setenv("PATH", dir.c_str(), 1); }
  TempDir t;
  // Declared after t because its initializer reads t.path(), and members are built in declaration
  // order.
  fs::path bin_ = t.path() / "bin";
  FakeShell shell;
  std::string old_path_;
};

TEST_F(FindFfmpeg, NoResourceFolderFailsAtOnce) {
  FfmpegLookup r = find_ffmpeg(shell);
  EXPECT_FALSE(r.path.has_value());
  EXPECT_EQ(r.error, "Could not locate resource directory: no resource folder here");
}

// The bundled program is resources/ffmpeg/ffmpeg under the resource folder, and only its existence
// is checked, so a directory there is accepted.
TEST_F(FindFfmpeg, BundledPathOnlyNeedsToExist) {
  shell.resources = t.path() / "res";
  fs::create_directories(t.path() / "res" / "resources" / "ffmpeg" / "ffmpeg");  // a folder, even
  EXPECT_EQ(find_ffmpeg(shell).path, (t.path() / "res" / "resources" / "ffmpeg" / "ffmpeg").string());
}

// The resource folder is set but holds no bundled program, so lookup falls back to PATH.
TEST_F(FindFfmpeg, WhichOutputTrimmedThenWhereFirstLine) {
  shell.resources = t.path() / "res";
  fs::path real = script(t.path(), "ffmpeg", "exit 0");
  // which's output is trimmed of the spaces and newline around the path.
  script(bin_, "which", "printf '  " + real.string() + " \\n'");
  only_path(bin_);
  EXPECT_EQ(find_ffmpeg(shell).path, real.string());

  script(bin_, "which", "exit 1");
  // When which fails, the first line of where's output is used with its carriage return dropped.
  script(bin_, "where", "printf '" + real.string() + "\\r\\nC:\\\\other\\\\ffmpeg.exe\\r\\n'");
  EXPECT_EQ(find_ffmpeg(shell).path, real.string());

  // With neither helper succeeding, lookup fails with the reinstall message.
  fs::remove(bin_ / "where");
  FfmpegLookup r = find_ffmpeg(shell);
  EXPECT_FALSE(r.path.has_value());
  EXPECT_EQ(r.error, "FFmpeg not found. Checked bundled resources and system PATH. Please reinstall the application.");
}

TEST_F(FindFfmpeg, OnlyTheFoundProgramMayRun) {
  shell.resources = t.path() / "res";
  fs::path real = script(bin_, "ffmpeg", "exit 0");
  script(bin_, "which", "echo " + real.string());
  only_path(bin_);
  fs::create_symlink(real, t.path() / "alias");
  // A path is accepted only when it names the same file that find_ffmpeg would find, so a symlink
  // to it passes while another program or an empty string fails.
  EXPECT_EQ(validate_ffmpeg_path(real.string(), shell), std::nullopt);
  EXPECT_EQ(validate_ffmpeg_path((t.path() / "alias").string(), shell), std::nullopt);  // the same file
  auto err = validate_ffmpeg_path("/bin/sh", shell);
  ASSERT_TRUE(err.has_value());
  // The rejection message quotes the rejected path.
  EXPECT_NE(err->find("/bin/sh"), std::string::npos);
  EXPECT_TRUE(validate_ffmpeg_path("", shell).has_value());
}

}  // namespace
}  // namespace stemcard

namespace stemcard {
namespace {

using testing::have_ffmpeg;

TEST(RealFfmpeg, SuccessAndFailureUnderTheWatchdog) {
  // Skipped rather than failed on machines without ffmpeg.
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir t;
  fs::path out = t.path() / "tone.wav";
  // Generates a half-second sine tone with ffmpeg's lavfi source and writes it as 32-bit float
  // WAV.
  auto child = FfmpegChild::spawn("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=0.5", "-c:a", "pcm_f32le", out.string()});
  WaitOutcome w = wait_with_watchdog(*child, out, no_stop, WatchdogConfig{seconds(20)});
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_TRUE(w.status->success()) << child->stderr_text();
  // A WAV header alone is 44 bytes, so anything larger means audio was written.
  EXPECT_GT(fs::file_size(out), 44u);

  fs::path missing = t.path() / "missing.WAV";
  // A missing input makes ffmpeg exit non-zero; that is reported as a status, and the error text
  // shows up in the tail.
  child = FfmpegChild::spawn("ffmpeg", {"-hide_banner", "-i", missing.string(), (t.path() / "x.wav").string()});
  w = wait_with_watchdog(*child, t.path() / "x.wav", no_stop, WatchdogConfig{seconds(20)});
  ASSERT_TRUE(w.ok()) << w.error;
  EXPECT_FALSE(w.status->success());
  EXPECT_NE(ffmpeg_stderr_tail(child->stderr_text()).find("No such file or directory"), std::string::npos)
      << child->stderr_text();
}

}  // namespace
}  // namespace stemcard
