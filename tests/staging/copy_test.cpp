/*
 * Tests copy_file_verified, which copies in chunks with progress callbacks and a stop flag and
 * then checks the result, and move_file, which renames or falls back to copying and deleting.
 * CopyError's kinds and texts are pinned first. The later cases provoke each kind through real
 * conditions: /dev/full, a file-size limit in a child process, a destination removed or replaced
 * mid-copy, a growing source, and a write hook that damages data. no_stop stays false for the runs
 * that are not cancelled.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "staging/copy.h"
#include "support/temp_dir.h"

namespace stemcard {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using K = CopyError::Kind;

std::string random_bytes(std::size_t n, unsigned seed = 1) {
  // A fixed seed makes the bytes the same on every run, so failures reproduce.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::atomic<bool> no_stop{false};

TEST(CopyError, TextsAndClassification) {
  struct Case {
    int err;
    K kind;
    const char* text;
  } cases[] = {
      {ENOSPC, K::OutOfSpace, "destination is out of space"},
      {ENOENT, K::DestinationUnavailable, "destination became unavailable"},
      {ENODEV, K::DestinationUnavailable, "destination became unavailable"},
      {EACCES, K::Io, "I/O error: Permission denied (os error 13)"},
      {EIO, K::Io, "I/O error: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // Only the unclassified errors carry the system text and the error number in their message.
    CopyError e = classify_copy_error(c.err);
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.text(), c.text) << c.err;
  }
  // The two numbers are the expected and actual byte counts; the trailing 0 does not appear in the
  // text.
  CopyError v{K::VerificationFailed, 10, 4, 0};
  EXPECT_EQ(v.text(), "copy verification failed: expected 10 bytes, got 4");
  EXPECT_EQ(CopyError{K::Cancelled}.text(), "cancelled");
}

TEST(CopyFileVerified, CopiesInChunksReportingProgressAndCreatingParents) {
  TempDir t;
  // 700 KiB is 716800 bytes, which is more than two 256 KiB chunks.
  const std::string data = random_bytes(700 * 1024);
  write_file(t.path() / "src.WAV", data);
  fs::path dst = t.path() / "a" / "b" / "dst.WAV";
  // A normal copy must behave the same under both sync modes.
  for (CopySync sync : {CopySync::ToDisk, CopySync::CacheOnly}) {
    fs::remove_all(t.path() / "a");
    std::vector<std::uint64_t> calls;
    auto err =
        copy_file_verified(t.path() / "src.WAV", dst, [&](std::uint64_t n) { calls.push_back(n); }, no_stop, sync);
    ASSERT_FALSE(err.has_value()) << err->text();
    EXPECT_EQ(read_file(dst), data);
    // Progress reports cumulative bytes after each chunk: 262144, then 524288, then 716800 once
    // the 192 KiB remainder is copied.
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{262144, 524288, 716800}));
  }
}

TEST(CopyFileVerified, ReplacesAnExistingDestination) {
  TempDir t;
  write_file(t.path() / "src", "new");
  write_file(t.path() / "dst", "older and longer");
  // The shorter new content must leave no tail of the old one, so the destination is truncated
  // rather than overwritten in place.
  ASSERT_FALSE(copy_file_verified(t.path() / "src", t.path() / "dst", nullptr, no_stop).has_value());
  EXPECT_EQ(read_file(t.path() / "dst"), "new");
}

TEST(CopyFileVerified, ZeroByteSourceMakesAnEmptyCopyWithoutProgress) {
  TempDir t;
  write_file(t.path() / "src", "");
  int calls = 0;
  auto err = copy_file_verified(t.path() / "src", t.path() / "dst", [&](std::uint64_t) { ++calls; }, no_stop);
  EXPECT_FALSE(err.has_value());
  EXPECT_TRUE(fs::exists(t.path() / "dst"));
  EXPECT_EQ(fs::file_size(t.path() / "dst"), 0u);
  // No chunk was read, so progress never fires.
  EXPECT_EQ(calls, 0);
}

TEST(CopyFileVerified, StopBeforeTheFirstReadAndAfterTheChunkInFlight) {
  TempDir t;
  write_file(t.path() / "src", random_bytes(600 * 1024));
  std::atomic<bool> stop{true};
  int calls = 0;
  // With stop already set, the destination is created but no chunk is read.
  auto err = copy_file_verified(t.path() / "src", t.path() / "dst1", [&](std::uint64_t) { ++calls; }, stop);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, K::Cancelled);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fs::file_size(t.path() / "dst1"), 0u);  // created, nothing read

  stop = false;
  // The callback sets stop after the first chunk, and the loop sees it before the next read,
  // leaving exactly one 262144-byte chunk.
  err = copy_file_verified(t.path() / "src", t.path() / "dst2", [&](std::uint64_t) { stop = true; }, stop);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, K::Cancelled);
  EXPECT_EQ(err->text(), "cancelled");
  EXPECT_EQ(fs::file_size(t.path() / "dst2"), 262144u);  // the partial copy stays for the caller
}

TEST(CopyFileVerified, FullDeviceIsOutOfSpace) {
  TempDir t;
  write_file(t.path() / "src", random_bytes(1000));
  for (CopySync sync : {CopySync::ToDisk, CopySync::CacheOnly}) {
    // Writing to /dev/full fails with ENOSPC, which is classified as out of space.
    auto err = copy_file_verified(t.path() / "src", "/dev/full", nullptr, no_stop, sync);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->kind, K::OutOfSpace);
    EXPECT_EQ(err->text(), "destination is out of space");
  }
}

TEST(CopyFileVerified, FileSizeLimitIsAnIoError) {
  // A write refused half-way (here by the file-size limit, in a child so the limit
  // does not reach the test process) ends the copy with the system's error.
  TempDir t;
  write_file(t.path() / "src", random_bytes(300 * 1024));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The lowered limit and the ignored signal apply only to the forked child's process.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 100 KiB lies inside the first 256 KiB chunk, so writing stops well short of the 300 KiB
    // source.
    struct rlimit rl {100 * 1024, 100 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    auto err = copy_file_verified(t.path() / "src", t.path() / "dst", nullptr, no_stop);
    // The result goes back to the parent as text over the pipe, because assertions made in the
    // child would not reach it.
    std::string text = err ? err->text() : "ok";
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[256];
  // Reads until EOF, which arrives when the child exits; the parent has already closed its own
  // write end, so EOF can arrive.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipefd[0]);
  int st;
  ::waitpid(pid, &st, 0);
  // EFBIG, number 27 here, is not one of the classified errors, so it comes out as Io.
  EXPECT_EQ(text, "I/O error: File too large (os error 27)");
}

TEST(CopyFileVerified, DestinationThatVanishesOrIsReplacedIsUnavailable) {
  TempDir t;
  write_file(t.path() / "src", random_bytes(600 * 1024));
  struct Case {
    const char* what;
    std::function<void(const fs::path& dst)> during;
  } cases[] = {
      {"folder removed", [](const fs::path& dst) { fs::remove_all(dst.parent_path()); }},
      {"file replaced",
       [](const fs::path& dst) {
         // The open descriptor follows the renamed file, so the copy keeps writing into the moved
         // file while a different file now sits at dst.
         fs::rename(dst, dst.string() + ".moved");
         write_file(dst, "someone else's");
       }},
  };
  for (const auto& c : cases) {
    fs::path dst = t.path() / "card" / "dst";
    bool done = false;
    // The callback acts once, after the first chunk, while two more chunks are still to be copied.
    auto err = copy_file_verified(
        t.path() / "src", dst,
        [&](std::uint64_t) {
          if (!done) c.during(dst);
          done = true;
        },
        no_stop);
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->kind, K::DestinationUnavailable) << c.what;
    fs::remove_all(t.path() / "card");
  }
  // A destination folder that cannot be created at all.
  write_file(t.path() / "file", "x");
  // A regular file where a parent folder should be makes creating the parents fail, and this is
  // expected as Io rather than DestinationUnavailable.
  auto err = copy_file_verified(t.path() / "src", t.path() / "file" / "sub" / "dst", nullptr, no_stop);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, K::Io);
}

TEST(CopyFileVerified, SourceChangingOrCopyDamagedFailsVerification) {
  TempDir t;
  const std::string data = random_bytes(600 * 1024);
  write_file(t.path() / "src", data);
  // The source grows during the copy.
  bool once = false;
  auto err = copy_file_verified(
      t.path() / "src", t.path() / "dst",
      [&](std::uint64_t) {
        // The copy took 614400 bytes as the expected size at the start. Appending 4 bytes after
        // the first chunk makes it copy 614404.
        if (!once) std::ofstream(t.path() / "src", std::ios::app | std::ios::binary) << "more";
        once = true;
      },
      no_stop);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, K::VerificationFailed);
  EXPECT_EQ(err->text(), "copy verification failed: expected 614400 bytes, got 614404");

}

TEST(CopyFileVerified, DataThatDoesNotArriveIntactFailsVerification) {
  // A file system that stores something else than it was given (one byte changed in
  // the third chunk), or less: the read-back says how much arrived intact.
  TempDir t;
  write_file(t.path() / "src", random_bytes(600 * 1024));
  struct Case {
    const char* what;
    // The hook replaces the raw write and returns 0 on success or an errno value.
    copy_hooks::WriteFn write;
  } cases[] = {
      {"byte changed",
       [n = 0](int fd, const char* buf, std::size_t len) mutable {
         std::string copy(buf, len);
         // The third call flips one bit at offset 100 of the third chunk, which starts at byte
         // 524288.
         if (++n == 3) copy[100] ^= 1;
         return ::write(fd, copy.data(), len) == static_cast<ssize_t>(len) ? 0 : errno;
       }},
      {"bytes dropped",
       [n = 0](int fd, const char* buf, std::size_t len) mutable {
         // The third call writes one byte short but still reports success.
         std::size_t keep = ++n == 3 ? len - 1 : len;
         return ::write(fd, buf, keep) == static_cast<ssize_t>(keep) ? 0 : errno;
       }},
  };
  for (auto& c : cases) {
    copy_hooks::set_write(c.write);
    auto err = copy_file_verified(t.path() / "src", t.path() / "dst", nullptr, no_stop);
    // The hook is cleared right after each copy, before any assertion can stop the test, so later
    // copies use real writes.
    copy_hooks::set_write(nullptr);
    ASSERT_TRUE(err.has_value()) << c.what;
    // Both kinds of damage start in the third chunk, so the read-back matches only the first two
    // chunks: 2 × 262144 = 524288 bytes.
    EXPECT_EQ(err->text(), "copy verification failed: expected 614400 bytes, got 524288") << c.what;
  }
}

TEST(CopyFileVerified, UnreadableSourceIsAnIoError) {
  TempDir t;
  auto err = copy_file_verified(t.path() / "missing", t.path() / "dst", nullptr, no_stop);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, K::Io);  // not classified: the source is not the destination
  EXPECT_EQ(err->text(), "I/O error: No such file or directory (os error 2)");
}

TEST(MoveFile, RenamesOrCopiesAcrossFileSystems) {
  TempDir t;
  write_file(t.path() / "a.tmp", "track");
  // On the same file system this is a plain rename, so the source is gone and nullopt means
  // success.
  EXPECT_EQ(move_file(t.path() / "a.tmp", t.path() / "a.wav"), std::nullopt);
  EXPECT_EQ(read_file(t.path() / "a.wav"), "track");
  EXPECT_FALSE(fs::exists(t.path() / "a.tmp"));

  // /dev/shm is a different file system here: rename fails, copy and delete take over.
  if (fs::is_directory("/dev/shm")) {
    TempDir shm_parent("shm-move");
    fs::path shm = fs::path("/dev/shm") / t.path().filename();
    fs::create_directories(shm);
    write_file(shm / "b.tmp", "track b");
    fs::permissions(shm / "b.tmp", fs::perms(0640));
    auto err = move_file(shm / "b.tmp", t.path() / "b.wav");
    EXPECT_EQ(err, std::nullopt);
    EXPECT_EQ(read_file(t.path() / "b.wav"), "track b");
    // The copy fallback keeps the source's 0640 permission bits.
    EXPECT_EQ(fs::status(t.path() / "b.wav").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(shm / "b.tmp"));
    fs::remove_all(shm);
  }

  write_file(t.path() / "c.tmp", "c");
  // With the target folder missing, both the rename and the copy fail. The message gives the copy
  // error first and the rename error in parentheses, and the source file stays in place.
  auto err = move_file(t.path() / "c.tmp", t.path() / "missing" / "c.wav");
  EXPECT_EQ(err, "Failed to copy temp file to " + (t.path() / "missing" / "c.wav").string() +
                     ": No such file or directory (os error 2) (rename: No such file or directory (os error 2))");
  EXPECT_TRUE(fs::exists(t.path() / "c.tmp"));
}

}  // namespace
}  // namespace stemcard
