/*
 * Tests the files helpers: make_dirs and remove_tree, the errno-style codes they return, UniqueFd
 * ownership, open_fd, write_all, the read_exact pair and file_size. Every case builds its own
 * files under a fresh TempDir.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

using namespace stemcard;
namespace fs = std::filesystem;
using stemcard::testing::TempDir;
using stemcard::testing::write_file;

TEST(Files, MakeDirsAnswersWhatAPlainMkdirWould) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "there");
  // Each case pairs a path with the errno that make_dirs should return. A result of 0 also covers
  // a directory that already exists, a trailing slash and the empty path.
  struct Case {
    fs::path path;
    int err;
  } cases[] = {
      {dir / "a" / "b" / "c", 0},
      {dir / "there", 0},
      {dir / "there/", 0},
      {dir / "file", EEXIST},
      {dir / "file" / "below", ENOTDIR},
      {dir / "file" / "below" / "deeper", ENOTDIR},
      {fs::path(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::make_dirs(c.path), c.err) << c.path;
    // Only successful, non-empty paths must exist as directories afterwards.
    if (c.err == 0 && !c.path.empty()) EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
  }
}

TEST(Files, MakeDirsUsesTheModeLessTheUmask) {
  TempDir dir;
  // With umask 022, the requested mode 0750 comes through unchanged (0750 & ~022 = 0750). The old
  // umask is put back right after the call so other tests are unaffected.
  mode_t old = ::umask(022);
  EXPECT_EQ(files::make_dirs(dir / "p" / "q", 0750), 0);
  ::umask(old);
  // The intermediate directory "p" gets the same mode as the leaf "q".
  EXPECT_EQ(fs::status(dir / "p").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(dir / "p" / "q").permissions(), fs::perms(0750));
}

TEST(Files, RemoveTreeNeverFollowsLinks) {
  TempDir dir;
  fs::create_directories(dir / "outside" / "kept");
  write_file(dir / "outside" / "kept" / "f", "keep me");
  fs::create_directories(dir / "tree" / "sub" / "deep");
  write_file(dir / "tree" / "a", "1");
  write_file(dir / "tree" / "sub" / "deep" / "b", "2");
  // Links inside the tree point to a directory outside it, a file outside it and a target that
  // does not exist. Only the links themselves may be removed.
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "to_dir");
  fs::create_symlink(dir / "outside" / "kept" / "f", dir / "tree" / "to_file");
  fs::create_symlink(dir / "nowhere", dir / "tree" / "dangling");

  EXPECT_EQ(files::remove_tree(dir / "tree"), 0);
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(stemcard::testing::read_file(dir / "outside" / "kept" / "f"), "keep me");

  // A link given as the tree itself goes as a link.
  fs::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_EQ(files::remove_tree(dir / "link"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "kept" / "f"));

  // A path that does not exist counts as success, and a plain file is removed like a tree.
  EXPECT_EQ(files::remove_tree(dir / "missing"), 0);
  write_file(dir / "plain", "x");
  EXPECT_EQ(files::remove_tree(dir / "plain"), 0);
  EXPECT_FALSE(fs::exists(dir / "plain"));
}

TEST(Files, ReadExactTellsTheEndFromAnError) {
  TempDir dir;
  write_file(dir / "f", "hello");
  files::UniqueFd fd = files::open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  // open_fd sets close-on-exec on the descriptors it returns.
  EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  char buf[16];
  files::ReadResult r = files::read_exact(fd.get(), buf, 3);
  EXPECT_TRUE(r.complete(3));
  // Three of the five bytes are already read, so only 2 come back. An error of 0 with a short
  // count means the end of the file.
  r = files::read_exact(fd.get(), buf, 16);  // two left
  EXPECT_EQ(r.got, 2u);
  EXPECT_EQ(r.error, 0);
  EXPECT_FALSE(r.complete(16));
  r = files::read_exact_at(fd.get(), 1, buf, 4);
  EXPECT_TRUE(r.complete(4));
  EXPECT_EQ(std::string(buf, 4), "ello");
  // An offset of 2^63 is far past the end: zero bytes and no error.
  r = files::read_exact_at(fd.get(), 1ull << 63, buf, 4);
  EXPECT_EQ(r.got, 0u);
  EXPECT_EQ(r.error, 0);

  files::UniqueFd folder = files::open_fd(dir.path(), O_RDONLY);
  // A directory descriptor opens but every read fails, and read_exact reports EISDIR in error.
  EXPECT_EQ(files::read_exact(folder.get(), buf, 4).error, EISDIR);
}

TEST(Files, DescriptorOwnership) {
  TempDir dir;
  files::UniqueFd a = files::open_fd(dir / "new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(a);
  const int raw = a.get();
  files::UniqueFd b = std::move(a);
  // A moved-from UniqueFd is empty and will not close the descriptor.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  EXPECT_EQ(files::write_all(b.get(), "abc", 3), 0);
  EXPECT_EQ(b.close(), 0);
  EXPECT_FALSE(b);
  // F_GETFD returns -1 on a descriptor that is no longer open.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed once, by close()
  // Closing an already empty UniqueFd does nothing and returns 0.
  EXPECT_EQ(b.close(), 0);
  EXPECT_EQ(stemcard::testing::read_file(dir / "new"), "abc");

  {
    files::UniqueFd c = files::open_fd(dir / "new", O_RDONLY);
    ASSERT_TRUE(c);
    const int craw = c.get();
    // release hands the raw descriptor back without closing it, so the caller must close it.
    int kept = c.release();
    EXPECT_EQ(kept, craw);
    EXPECT_FALSE(c);
    ::close(kept);
  }
  files::UniqueFd missing = files::open_fd(dir / "none" / "x", O_RDONLY);
  EXPECT_FALSE(missing);
  // After a failed open, errno still holds the open's error.
  EXPECT_EQ(errno, ENOENT);
  files::UniqueFd ro = files::open_fd(dir / "new", O_RDONLY);
  // write_all returns the errno value instead of setting it.
  EXPECT_EQ(files::write_all(ro.get(), "x", 1), EBADF);
}

TEST(Files, FileSizeOfRegularFilesOnly) {
  TempDir dir;
  write_file(dir / "f", std::string(1234, 'x'));
  fs::create_symlink(dir / "f", dir / "link");
  // file_size follows the link to its target. A missing path or a directory gives no value.
  EXPECT_EQ(files::file_size(dir / "f"), 1234u);
  EXPECT_EQ(files::file_size(dir / "link"), 1234u);
  EXPECT_FALSE(files::file_size(dir / "missing").has_value());
  EXPECT_FALSE(files::file_size(dir.path()).has_value());
}
