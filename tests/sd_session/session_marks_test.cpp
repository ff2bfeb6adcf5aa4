// The start-up sweep of session folders that killed reverse runs left behind: what counts
// as such a leftover, and everything that must stay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "helpers.h"
#include "sd_session/session_marks.h"

using namespace stemcard::sd_session;
using sdtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Forks a child that exits at once and reaps it, so the returned id belongs to no running process
// while the test runs.
std::string dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return std::to_string(p);
}

// Writes in binary mode, so the file holds exactly the given bytes with no added newline.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A session folder with a take, and a lock holding `lock` unless none.
void make_session(const fs::path& dir, const std::optional<std::string>& lock) {
  fs::create_directories(dir);
  // The take lets later checks tell a kept session apart from an emptied or removed one.
  write_text(dir / "00000001.WAV", "take");
  if (lock) write_text(dir / ".lock", *lock);
}

}  // namespace

// Only a folder named with exactly eight uppercase hex digits whose .lock names a process that is
// not running, or holds no digits, is removed; white space around the id is accepted. A lowercase
// name, seven or nine characters, a plain file, a directory symlink, a lock that is itself a
// folder, a session without a lock, this test's own id and id 1 all stay.
TEST(SessionSweep, OutputFolderLosesOnlyDeadMarkedSessions) {
  // Computed once and shared by every case that needs a dead owner.
  const std::string gone = dead_pid();
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& root)> make;
    bool removed;
  } cases[] = {
      {"5C626DA5", [&](auto& at, auto&) { make_session(at, gone); }, true},
      {"5C626DA6", [&](auto& at, auto&) { make_session(at, " " + gone + "\n"); }, true},
      {"5C626DA7", [](auto& at, auto&) { make_session(at, ""); }, true},  // lock made, its digits lost
      {"5C626DA8", [](auto& at, auto&) { make_session(at, std::to_string(::getpid())); }, false},
      {"5C626DA9", [](auto& at, auto&) { make_session(at, "1"); }, false},  // another user's process
      {"5C626DAA", [](auto& at, auto&) { make_session(at, std::nullopt); }, false},  // finished
      {"5c626dab", [&](auto& at, auto&) { make_session(at, gone); }, false},
      {"5C626DA", [&](auto& at, auto&) { make_session(at, gone); }, false},
      {"5C626DAC0", [&](auto& at, auto&) { make_session(at, gone); }, false},
      {"5C626DAD", [](auto& at, auto&) { write_text(at, "a file"); }, false},
      {"5C626DAE",
       [&](auto& at, auto& root) {
         // The real session lives outside the output folder and is reached only through a symlink.
         // The check after the sweep shows its lock survived, so the sweep did not follow the
         // link.
         make_session(root / "elsewhere", gone);
         fs::create_directory_symlink(root / "elsewhere", at);
       },
       false},
      {"5C626DAF",
       [](auto& at, auto&) {
         make_session(at, std::nullopt);
         fs::create_directories(at / ".lock");
       },
       false},
  };
  TempDir t;
  const fs::path out = t / "card";
  fs::create_directories(out);
  for (const auto& c : cases) c.make(out / c.name, t.path());
  // The temp folder does not exist, so only the output folder is swept here.
  sweep_unfinished_sessions(t / "no-temp", out);
  // symlink_status makes a surviving symlink count as present regardless of its target.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(out / c.name)), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(t / "elsewhere" / ".lock"));
  // A missing output folder is tolerated; the call must return without throwing.
  sweep_unfinished_sessions(t / "no-temp", t / "missing");  // never fails
}

// A pointer file in the temp folder names a session anywhere on disk. The pointer is deleted once
// its target is settled: removed as dead, finished, not named like a session, or already gone. It
// stays while the owner is alive or while the target's parent folder is missing, as with an
// unmounted drive.
TEST(SessionSweep, PointerFilesFindSessionsAnywhere) {
  const std::string gone = dead_pid();
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& root)> make;  // answers the pointer's target
    std::string suffix;                                   // after the target's path
    bool target_removed;
    bool pointer_removed;
  } cases[] = {
      {"dead marked session", [&](auto& root) { make_session(root / "a" / "5C626DA5", gone); return root / "a" / "5C626DA5"; },
       "\n", true, true},
      {"finished session", [](auto& root) { make_session(root / "b" / "5C626DA5", std::nullopt); return root / "b" / "5C626DA5"; },
       "", false, true},
      {"live run's session",
       [](auto& root) {
         make_session(root / "c" / "5C626DA5", std::to_string(::getpid()));
         return root / "c" / "5C626DA5";
       },
       "", false, false},
      {"not a session's name", [&](auto& root) { make_session(root / "d" / "Music", gone); return root / "d" / "Music"; },
       "", false, true},
      {"drive not mounted", [](auto& root) { return root / "unmounted" / "5C626DA5"; }, "", false, false},
      {"session already gone",
       [](auto& root) {
         fs::create_directories(root / "e");
         return root / "e" / "5C626DA5";
       },
       "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::create_directories(t / "tmp");
    // The callback builds the scenario and answers the path the pointer will hold.
    const fs::path target = c.make(t.path());
    const fs::path pointer = t / "tmp" / "stemcrd-session-2f1c0c4e-9a51-4a8e-9b6e-0d3c6f1b7a11";
    // The newline suffix in the first case shows that trailing white space after the path is
    // accepted.
    write_text(pointer, target.string() + c.suffix);
    // With no output folder, only pointer files drive this sweep.
    sweep_unfinished_sessions(t / "tmp", std::nullopt);
    EXPECT_EQ(!fs::exists(pointer), c.pointer_removed);
    if (c.target_removed) {
      EXPECT_FALSE(fs::exists(target));
    } else if (fs::exists(target)) {
      EXPECT_TRUE(fs::exists(target / "00000001.WAV"));
    }
  }
}

// The marks a run puts on its session and takes off when it completes.
TEST(SessionSweep, MarkAndFinish) {
  TempDir t;
  const fs::path s = t / "5C626DA5";
  fs::create_directories(s);
  // Marking creates .lock holding this process's id in decimal, with no newline.
  ASSERT_EQ(mark_session_unfinished(s), 0);
  auto lock = sdtest::read_bytes(s / ".lock");
  EXPECT_EQ(std::string(lock.begin(), lock.end()), std::to_string(::getpid()));
  EXPECT_NE(mark_session_unfinished(s), 0);  // never over an existing lock
  // The pointer holds the session path verbatim; a missing folder yields no pointer rather than an
  // error.
  auto pointer = write_session_pointer(t.path(), s);
  ASSERT_TRUE(pointer.has_value());
  auto named = sdtest::read_bytes(*pointer);
  EXPECT_EQ(std::string(named.begin(), named.end()), s.string());
  EXPECT_FALSE(write_session_pointer(t / "missing", s).has_value());
  // Finishing deletes the lock and returns 0, repeating it is still 0, and only a missing session
  // folder gives a nonzero result.
  EXPECT_EQ(mark_session_finished(s), 0);
  EXPECT_FALSE(fs::exists(s / ".lock"));
  EXPECT_EQ(mark_session_finished(s), 0);  // already unmarked
  EXPECT_NE(mark_session_finished(t / "gone"), 0);
  // A live owner's session is never swept, even by its own process.
  ASSERT_EQ(mark_session_unfinished(s), 0);
  // The lock names this very process, which is alive, so the sweep leaves it in place.
  sweep_unfinished_sessions(t.path(), t.path());
  EXPECT_TRUE(fs::exists(s / ".lock"));
}
