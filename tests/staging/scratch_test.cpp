/*
 * Tests scratch folders and the start-up sweeps that clean up after dead runs. A ScratchGuard owns
 * a 0700 folder whose .lock holds the creating pid, and a destination scratch also has a pointer
 * file in the temporary folder naming it. Releasing the guard removes both, only once, and never
 * follows symlinks. scratch_owner_alive reads the lock through parse_lock_pid and checks whether
 * that process lives. sweep_temp_folder and sweep_output_folder remove scratch whose owner is
 * gone; when such a folder holds a .renames record, they first finish the recorded moves into the
 * output folder and log one WARN line, which WarnCapture reads back from the process-wide log
 * pipeline.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>

#include <fmt/format.h>

#include "staging/scratch.h"
#include "support/temp_dir.h"
#include "troubleshoot/pipeline.h"
#include "util/work_marks.h"

namespace stemcard {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The child exits at once and is reaped here, so the returned pid names no process unless the
// system reuses it.
pid_t dead_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st;
  ::waitpid(p, &st, 0);
  return p;
}

// Builds a folder shaped like scratch, with one input file and optionally a .lock holding the
// given text; nullopt means no lock file at all, which differs from an empty one.
fs::path make_scratch_like(const fs::path& dir, const std::optional<std::string>& lock) {
  fs::create_directories(dir / "in");
  write_file(dir / "in" / "00000001.WAV", "data");
  if (lock) write_file(dir / ".lock", *lock);
  return dir;
}

// lstat reports a symlink's own mode; the mask keeps the permission, setuid, setgid and sticky
// bits and drops the file type.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ScratchGuard, LocalScratchIsPrivateLockedAndReleasedOnce) {
  TempDir t;
  ScratchGuard g = create_local_scratch(t.path());
  const std::string name = g.path().filename().string();
  // The name is "stemcrd-" followed by a lowercase version-4 UUID: 4 opens the third group and 8,
  // 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(name, std::regex("stemcrd-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << name;
  EXPECT_EQ(g.path().parent_path(), t.path());
  EXPECT_EQ(mode_of(g.path()), 0700u);
  // The lock holds this process's pid in decimal, which is why the owner counts as alive below.
  EXPECT_EQ(read_file(g.path() / ".lock"), std::to_string(::getpid()));
  EXPECT_FALSE(g.pointer_file().has_value());
  EXPECT_TRUE(scratch_owner_alive(g.path()));

  write_file(g.path() / "x", "1");
  drop_scratch_guard(g);
  EXPECT_TRUE(g.released());
  EXPECT_FALSE(fs::exists(g.path()));
  // A second release removes nothing, even a folder that appeared under the same name.
  fs::create_directory(g.path());
  drop_scratch_guard(g);
  EXPECT_TRUE(fs::exists(g.path()));
}

TEST(ScratchGuard, CreatesMissingParents) {
  TempDir t;
  // Both missing levels, a and b, are created before the scratch folder inside them.
  ScratchGuard g = create_scratch_dir(t.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(g.path()));
  EXPECT_EQ(g.path().parent_path(), t.path() / "a" / "b");
}

TEST(ScratchGuard, DestinationScratchHasAPointerAndBothGoOnRelease) {
  TempDir t;
  fs::path out = t.path() / "out", tmp = t.path() / "tmp";
  fs::create_directories(out);
  fs::create_directories(tmp);
  std::optional<ScratchGuard> g(create_destination_scratch(out, tmp));
  const std::string name = g->path().filename().string();
  // Destination scratch is hidden with a leading dot.
  ASSERT_EQ(name.rfind(".stemcrd-", 0), 0u);
  ASSERT_TRUE(g->pointer_file().has_value());
  // substr(9) skips the nine characters of ".stemcrd-", so the pointer shares the folder's
  // identifier.
  EXPECT_EQ(*g->pointer_file(), tmp / ("stemcrd-ptr-" + name.substr(9)));
  // The pointer's text is the scratch folder's full path, which is what the temp sweep follows.
  EXPECT_EQ(read_file(*g->pointer_file()), g->path().string());
  EXPECT_EQ(mode_of(g->path()), 0700u);
  fs::path dir = g->path(), ptr = *g->pointer_file();
  g.reset();  // the destructor releases
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(ptr));
}

TEST(ScratchGuard, PointerFailureRemovesTheNewFolder) {
  TempDir t;
  // The pointer cannot be written into a missing folder, so creation throws, and the loop checks
  // that the scratch folder made just before is gone again.
  EXPECT_THROW(create_destination_scratch(t.path(), t.path() / "no-such-tmp"), std::system_error);
  for (const auto& e : fs::directory_iterator(t.path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(ScratchGuard, ReleaseNeverFollowsSymlinks) {
  TempDir t;
  fs::path outside = t.path() / "outside";
  fs::create_directories(outside / "sub");
  write_file(outside / "keep.wav", "precious");
  write_file(outside / "sub" / "keep2.wav", "precious");
  ScratchGuard g = create_scratch_dir(t.path() / "base");
  fs::create_directory_symlink(outside, g.path() / "link");
  fs::create_directories(g.path() / "in");
  fs::create_directory_symlink(outside / "sub", g.path() / "in" / "sublink");
  fs::create_symlink(outside / "keep.wav", g.path() / "in" / "file-link");
  // The links themselves go with the folder; the files they point at are checked intact below.
  g.release();
  EXPECT_FALSE(fs::exists(g.path()));
  EXPECT_EQ(read_file(outside / "keep.wav"), "precious");
  EXPECT_EQ(read_file(outside / "sub" / "keep2.wav"), "precious");
}

// Whitespace around the number is trimmed and one leading '+' is allowed; anything else, including
// an inner space, a second '+' or a minus, fails. Values must fit 32 bits unsigned, so 4294967295
// parses and 4294967296 does not, and 0 parses.
TEST(ParseLockPid, TrimmedDecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"123", 123u},      {" 123\n", 123u},       {"+7", 7u},          {"", std::nullopt},
      {"abc", std::nullopt}, {"-5", std::nullopt}, {"1 2", std::nullopt}, {"++1", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"0", 0u},
  };
  // parse_lock_pid accepts 0 and values up to 4294967295, and the next test shows
  // scratch_owner_alive still treating them as dead.
  for (const auto& c : cases) EXPECT_EQ(work_marks::parse_lock_pid(c.text), c.pid) << c.text;
}

TEST(ScratchOwnerAlive, ByTheLockedProcess) {
  TempDir t;
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> lock;
    bool alive;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"letters", false},
      {"-1", false},
      {me, true},
      {" " + me + "\n", true},
      {"+" + me, true},
      {std::to_string(dead_pid()), false},
      // 0 and numbers above 2147483647 name no single process.
      {"0", false},
      {"2147483648", false},
      {"4294967295", false},
      {"\xff\xfe", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path d = make_scratch_like(t.path() / ("stemcrd-" + std::to_string(i++)), c.lock);
    // Each case gets its own numbered folder so the locks do not overwrite one another.
    EXPECT_EQ(scratch_owner_alive(d), c.alive) << (c.lock ? *c.lock : "(none)");
  }
}

class Sweep : public ::testing::Test {
 protected:
  TempDir t;
  fs::path tmp = t.path() / "tmp", out = t.path() / "out";
  std::string me = std::to_string(::getpid());
  // Computed once per fixture, so every case in a test shares the same reaped pid.
  std::string dead = std::to_string(dead_pid());
  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(out);
  }
};

// Only directories named stemcrd-* whose lock names no living process are removed; a missing lock,
// 0 and an out-of-range number all count as dead.
TEST_F(Sweep, TemporaryFolderRemovesOnlyDeadScratchOfThisUser) {
  make_scratch_like(tmp / "stemcrd-dead", dead);
  make_scratch_like(tmp / "stemcrd-live", me);
  make_scratch_like(tmp / "stemcrd-nolock", std::nullopt);
  make_scratch_like(tmp / "stemcrd-zero", "0");
  make_scratch_like(tmp / "stemcrd-huge", "4294967295");
  // Although it carries the pointer prefix, a directory is swept as scratch, while pointer files
  // are plain files.
  make_scratch_like(tmp / "stemcrd-ptr-dir", dead);  // a folder, so a scratch folder
  write_file(tmp / "stemcrd-file", "x");
  make_scratch_like(tmp / "other-dead", dead);
  // A symlink named like scratch is never followed, whatever it points at.
  make_scratch_like(t.path() / "linked", dead);
  fs::create_directory_symlink(t.path() / "linked", tmp / "stemcrd-link");
  // Another user's folder is not ours to remove.
  make_scratch_like(tmp / "stemcrd-foreign", dead);
  // chown to another user needs privilege, so the foreign-folder check runs only when this
  // succeeded.
  bool can_chown = ::chown((tmp / "stemcrd-foreign").c_str(), 12345, 12345) == 0;

  sweep_temp_folder(tmp);

  EXPECT_FALSE(fs::exists(tmp / "stemcrd-dead"));
  EXPECT_TRUE(fs::exists(tmp / "stemcrd-live" / "in" / "00000001.WAV"));
  EXPECT_FALSE(fs::exists(tmp / "stemcrd-nolock"));
  EXPECT_FALSE(fs::exists(tmp / "stemcrd-zero"));
  EXPECT_FALSE(fs::exists(tmp / "stemcrd-huge"));
  EXPECT_FALSE(fs::exists(tmp / "stemcrd-ptr-dir"));
  EXPECT_TRUE(fs::exists(tmp / "stemcrd-file"));
  EXPECT_TRUE(fs::exists(tmp / "other-dead"));
  // The symlink itself stays, and so does everything in the folder it points at.
  EXPECT_TRUE(fs::is_symlink(tmp / "stemcrd-link"));
  EXPECT_TRUE(fs::exists(t.path() / "linked" / "in" / "00000001.WAV"));
  if (can_chown) EXPECT_TRUE(fs::exists(tmp / "stemcrd-foreign" / "in"));
}

TEST_F(Sweep, PointerFilesLeadToDestinationScratch) {
  auto pointer = [&](const std::string& id, const std::string& text) {
    write_file(tmp / ("stemcrd-ptr-" + id), text);
    return tmp / ("stemcrd-ptr-" + id);
  };
  fs::path dead_dir = make_scratch_like(out / ".stemcrd-dead", dead);
  fs::path p_dead = pointer("dead", dead_dir.string());
  fs::path live_dir = make_scratch_like(out / ".stemcrd-live", me);
  // The live owner keeps both its folder and its pointer.
  fs::path p_live = pointer("live", live_dir.string() + "\n");  // a line break around the path still finds it
  // The target's parent folder does not exist yet, so the pointer is kept and its folder checked
  // on a later sweep.
  fs::path p_unmounted = pointer("unmounted", (t.path() / "not-mounted" / ".stemcrd-x").string());
  // The named folder is already gone, so only the pointer is removed.
  fs::path p_gone = pointer("gone", (out / ".stemcrd-gone").string());
  fs::path victim = t.path() / "home";
  fs::create_directories(victim / "Music");
  // The pointer names an ordinary folder that is not scratch; the pointer goes while the folder
  // and its contents stay.
  fs::path p_victim = pointer("victim", victim.string());
  // A blank pointer names nothing and is removed.
  fs::path p_empty = pointer("empty", "  \n");
  // A target that is a symlink is not a folder: the pointer goes, the link's target stays.
  make_scratch_like(t.path() / "elsewhere", dead);
  fs::create_directory_symlink(t.path() / "elsewhere", out / ".stemcrd-link");
  fs::path p_link = pointer("link", (out / ".stemcrd-link").string());
  // A pointer that is itself a symlink is left alone.
  write_file(t.path() / "real-pointer", dead_dir.string());
  fs::create_symlink(t.path() / "real-pointer", tmp / "stemcrd-ptr-symlink");

  sweep_temp_folder(tmp);

  EXPECT_FALSE(fs::exists(dead_dir));
  EXPECT_FALSE(fs::exists(p_dead));
  EXPECT_TRUE(fs::exists(live_dir / ".lock"));
  EXPECT_TRUE(fs::exists(p_live));
  EXPECT_TRUE(fs::exists(p_unmounted));
  EXPECT_FALSE(fs::exists(p_gone));
  EXPECT_FALSE(fs::exists(p_victim));
  EXPECT_TRUE(fs::exists(victim / "Music"));
  EXPECT_FALSE(fs::exists(p_empty));
  EXPECT_FALSE(fs::exists(p_link));
  EXPECT_TRUE(fs::exists(t.path() / "elsewhere" / ".lock"));
  EXPECT_TRUE(fs::is_symlink(tmp / "stemcrd-ptr-symlink"));

  // Once the drive is back and the folder is gone, the pointer goes.
  fs::create_directories(t.path() / "not-mounted");
  sweep_temp_folder(tmp);
  // The parent now exists and the folder does not, so the pointer is dropped like the gone one
  // above.
  EXPECT_FALSE(fs::exists(p_unmounted));
}

// The output sweep removes only hidden ".stemcrd-" directories whose owner is dead; visible names,
// plain files, symlinks and user files remain.
TEST_F(Sweep, OutputFolderRemovesDeadHiddenScratchOnly) {
  make_scratch_like(out / ".stemcrd-dead", dead);
  make_scratch_like(out / ".stemcrd-live", me);
  make_scratch_like(out / "stemcrd-visible", dead);
  write_file(out / ".stemcrd-file", "x");
  make_scratch_like(t.path() / "target", dead);
  fs::create_directory_symlink(t.path() / "target", out / ".stemcrd-link");
  write_file(out / "Kick.wav", "audio");

  sweep_output_folder(out);

  EXPECT_FALSE(fs::exists(out / ".stemcrd-dead"));
  EXPECT_TRUE(fs::exists(out / ".stemcrd-live"));
  EXPECT_TRUE(fs::exists(out / "stemcrd-visible"));
  EXPECT_TRUE(fs::exists(out / ".stemcrd-file"));
  EXPECT_TRUE(fs::is_symlink(out / ".stemcrd-link"));
  EXPECT_TRUE(fs::exists(t.path() / "target" / ".lock"));
  EXPECT_TRUE(fs::exists(out / "Kick.wav"));
  // A missing output folder is tolerated without throwing.
  sweep_output_folder(t.path() / "missing");  // never fails
}

// WARN lines of the process-wide log pipeline logged since the capture began.
class WarnCapture {
 public:
  WarnCapture() {
    // Static, so one folder and one pipeline serve every capture in the process; the pipeline is
    // never freed, so it stays valid for as long as it is set as the process pipeline.
    static TempDir dir;
    static LogPipeline* pipeline = [] {
      auto* p = new LogPipeline(build_log_pipeline(dir.path(), nullptr));
      set_process_pipeline(*p);
      return p;
    }();
    // Each capture sets the filter to warn and notes how many lines the buffer already holds, so
    // lines() returns only what was logged afterwards.
    pipeline->filter->reload("warn");
    buffer_ = process_pipeline_state()->buffer;
    start_ = buffer_->lines().size();
  }
  std::vector<std::string> lines() const {
    auto all = buffer_->lines();
    // min keeps the start inside the buffer if it now holds fewer lines than when the capture
    // began.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(start_, all.size())), all.end()};
  }

 private:
  std::shared_ptr<TroubleshootBuffer> buffer_;
  std::size_t start_ = 0;
};

// A run killed while it moved its finished tracks out of its marked folder left a record of
// the moves: the sweep finishes them without replacing anything and says so. A folder
// without a usable record goes as before. Both ways a dead folder is found are taken.
TEST_F(Sweep, KilledWhileRenamingFinishesTheRenames) {
  // Each entry names a file in the marked folder, its final name in the output folder and its
  // expected size; a file whose size differs counts as incomplete.
  const std::string record =
      R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":4},)"
      R"({"from":"TRACK-02.wav","to":"Snare.wav","bytes":5},{"from":"TRACK-03.wav","to":"Kick-02.wav","bytes":3}]})";
  const std::map<std::string, std::string> three = {
      {"TRACK-01.wav", "kick"}, {"TRACK-02.wav", "snare"}, {"TRACK-03.wav", "hat"}};
  using Files = std::map<std::string, std::string>;
  // A record of n tracks "TRACK-NN.wav" → "NN.wav", and the files it names before and after.
  auto slots = [](int n) {
    Files f;
    // {:02} pads to two digits, so 1 gives "TRACK-01.wav".
    for (int i = 1; i <= n; ++i) f[fmt::format("TRACK-{:02}.wav", i)] = "x";
    return f;
  };
  auto slot_names = [](int n) {
    Files f;
    for (int i = 1; i <= n; ++i) f[fmt::format("{:02}.wav", i)] = "x";
    return f;
  };
  auto slot_record = [](int n) {
    std::string r = R"({"renames":[)";
    for (int i = 1; i <= n; ++i)
      r += fmt::format(R"({}{{"from":"TRACK-{:02}.wav","to":"{:02}.wav","bytes":1}})", i == 1 ? "" : ",", i, i);
    return r + "]}";
  };
  struct Case {
    const char* what;
    Files marked;  // "@link": a symlink to a file outside
    Files out_before;
    std::optional<std::string> record;
    Files out_after;
    const char* warn;  // part of the one WARN line, or null for none
    // Set only where a move fails: the folder and its pointer then survive for a later sweep.
    bool folder_kept = false;
  } cases[] = {
      {"the run had moved one track", {{"TRACK-01.wav", "kick"}, {"TRACK-02.wav", "snare"}}, {{"Kick-02.wav", "hat"}},
       record, {{"Kick.wav", "kick"}, {"Snare.wav", "snare"}, {"Kick-02.wav", "hat"}},
       "A conversion was interrupted while saving its tracks; 2 finished track(s) were moved into {out}"},
      {"a final name taken since: counts on past the names of the record", three, {{"Kick.wav", "user's"}}, record,
       {{"Kick.wav", "user's"}, {"Kick-03.wav", "kick"}, {"Kick-02.wav", "hat"}, {"Snare.wav", "snare"}},
       "3 finished track(s) were moved into {out}"},
      {"a short file and a link are not finished tracks",
       {{"TRACK-01.wav", "kic"}, {"TRACK-02.wav", "snare"}, {"TRACK-03.wav", "@link"}}, {}, record,
       {{"Snare.wav", "snare"}}, "1 finished track(s) were moved into {out}; 1 incomplete track(s) were removed"},
      {"a track that cannot be moved keeps the folder", {{"TRACK-01.wav", "kick"}}, {},
       R"({"renames":[{"from":"TRACK-01.wav","to":")" + std::string(300, 'k') + R"(.wav","bytes":4}]})", {},
       "could not be moved and stay in {dir}: File name too long (os error 36)", true},
      {"no record: killed before the renames", three, {}, std::nullopt, {}, nullptr},
      {"a cut-off record", three, {}, record.substr(0, 60), {}, nullptr},
      {"a name leaving the folder", three, {},
       R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":4},{"from":"TRACK-02.wav","to":"../Snare.wav","bytes":5}]})",
       {}, nullptr},
      {"a name in a sub-folder", three, {}, R"({"renames":[{"from":"TRACK-01.wav","to":"x/Kick.wav","bytes":4}]})", {},
       nullptr},
      {"a source outside the folder", three, {},
       R"({"renames":[{"from":"../outside.wav","to":"Kick.wav","bytes":7}]})", {}, nullptr},
      {"a size that is not a number", three, {}, R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":"4"}]})",
       {}, nullptr},
      {"a duplicate field", three, {},
       R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","to":"Snare.wav","bytes":4}]})", {}, nullptr},
      {"a record past its size bound", three, {}, record + std::string(2u << 20, ' '), {}, nullptr},
      // A run makes at most one track per slot and lists each file and each final name once.
      {"one entry per slot", slots(32), {}, slot_record(32), slot_names(32),
       "32 finished track(s) were moved into {out}"},
      {"more entries than a mapping has slots", slots(33), {}, slot_record(33), {}, nullptr},
      {"a file listed twice", three, {},
       R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":4},{"from":"TRACK-01.wav","to":"Snare.wav","bytes":4}]})",
       {}, nullptr},
      {"a final name listed twice", three, {},
       R"({"renames":[{"from":"TRACK-01.wav","to":"Kick.wav","bytes":4},{"from":"TRACK-02.wav","to":"Kick.wav","bytes":5}]})",
       {}, nullptr},
  };
  for (const auto& c : cases) {
    // Each case runs twice, once found by the output sweep and once by following a pointer from
    // the temporary folder, starting from fresh folders each time.
    for (bool via_pointer : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (via_pointer ? ", found through its pointer" : ", found in the output folder"));
      fs::remove_all(out);
      fs::remove_all(tmp);
      fs::create_directories(out);
      fs::create_directories(tmp);
      write_file(t.path() / "outside.wav", "outside");
      const fs::path dir = out / ".stemcrd-killed";
      fs::create_directories(dir);
      write_file(dir / ".lock", dead);
      for (const auto& [name, content] : c.marked) {
        if (content == "@link")
          fs::create_symlink(t.path() / "outside.wav", dir / name);
        else
          write_file(dir / name, content);
      }
      for (const auto& [name, content] : c.out_before) write_file(out / name, content);
      if (c.record) write_file(dir / ".renames", *c.record);
      if (via_pointer) write_file(tmp / "stemcrd-ptr-killed", dir.string());

      WarnCapture log;
      if (via_pointer)
        sweep_temp_folder(tmp);
      else
        sweep_output_folder(out);

      Files after;
      // Collects every output entry except the marked folder itself, with its contents.
      for (const auto& e : fs::directory_iterator(out))
        if (e.path() != dir) after[e.path().filename().string()] = read_file(e.path());
      EXPECT_EQ(after, c.out_after);
      EXPECT_EQ(fs::exists(dir), c.folder_kept);
      // A kept folder keeps its pointer, so that later start-ups look at it again.
      if (via_pointer) {
        EXPECT_EQ(fs::exists(tmp / "stemcrd-ptr-killed"), c.folder_kept);
      }
      // No record may touch the file outside the folder or place a track beside the output folder
      // through "../".
      EXPECT_EQ(read_file(t.path() / "outside.wav"), "outside");
      EXPECT_FALSE(fs::exists(t.path() / "Snare.wav"));
      std::vector<std::string> warns;
      for (const auto& l : log.lines())
        if (l.find("WARN") != std::string::npos && l.find("staging") != std::string::npos) warns.push_back(l);
      if (c.warn) {
        // The {out} and {dir} placeholders are filled with this round's real paths before the
        // substring check.
        std::string want = std::regex_replace(std::regex_replace(std::string(c.warn), std::regex("\\{out\\}"), out.string()),
                                              std::regex("\\{dir\\}"), dir.string());
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_NE(warns[0].find(want), std::string::npos) << warns[0];
      } else {
        EXPECT_EQ(warns, std::vector<std::string>{});
      }
    }
  }
}

// What the job writes is what the sweep reads back.
TEST_F(Sweep, RenameRecordRoundTrips) {
  const fs::path dir = out / ".stemcrd-killed";
  fs::create_directories(dir);
  write_file(dir / ".lock", dead);
  write_file(dir / "TRACK-01.wav", "kick");
  write_file(dir / "TRACK-05.wav", "voice");
  const std::string name = "Lead \"vox\" \\ ünïcode.wav";
  // write_rename_plan returns nullopt on success; a quote, a backslash and non-ASCII letters must
  // survive its JSON encoding for the sweep to find the file by that name.
  ASSERT_EQ(write_rename_plan(dir, {{"TRACK-01.wav", "01-Kick.wav", 4}, {"TRACK-05.wav", name, 5}}), std::nullopt);
  // The owner is dead, so the sweep finishes both moves from the plan just written and removes the
  // folder.
  sweep_output_folder(out);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(read_file(out / "01-Kick.wav"), "kick");
  EXPECT_EQ(read_file(out / name), "voice");
}

}  // namespace
}  // namespace stemcard
