// A write that accepts nothing (returns 0 without an error) cannot be produced by a real
// file here, so this executable's own write() stands in for the system's for one chosen
// descriptor and forwards every other call.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/temp_dir.h"
#include "troubleshoot/pipeline.h"
#include "util/fs.h"

namespace {
std::atomic<int> g_zero_fd{-1};
std::atomic<int> g_zero_calls{0};
// A writer that loops on 0 is stopped after this many calls so the test fails, not hangs.
constexpr int kGiveUpAfter = 1000;
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd >= 0 && fd == g_zero_fd.load()) {
    if (g_zero_calls.fetch_add(1) < kGiveUpAfter) return 0;
    errno = EIO;
    return -1;
  }
  return ::syscall(SYS_write, fd, buf, n);
}

namespace {

// The descriptor this process holds on `path`, or -1.
int fd_of(const std::filesystem::path& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

struct ZeroWrites {
  explicit ZeroWrites(int fd) {
    g_zero_calls = 0;
    g_zero_fd = fd;
  }
  ~ZeroWrites() { g_zero_fd = -1; }
};

}  // namespace

TEST(ZeroWrite, WriteAllReportsEioAfterOneCall) {
  stemcard::testing::TempDir dir;
  stemcard::files::UniqueFd fd = stemcard::files::open_fd(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  ZeroWrites zero(fd.get());
  EXPECT_EQ(stemcard::files::write_all(fd.get(), "abc", 3), EIO);
  EXPECT_EQ(g_zero_calls.load(), 1);
}

TEST(ZeroWrite, LogFileDropsTheLineInsteadOfSpinning) {
  stemcard::testing::TempDir dir;
  const auto path = dir / "troubleshoot.log";
  auto file = stemcard::LogFile::open(path);
  const int fd = fd_of(path);
  ASSERT_GE(fd, 0);
  {
    ZeroWrites zero(fd);
    file->write_line("lost line");
    EXPECT_EQ(g_zero_calls.load(), 1);
  }
  file->write_line("next line");
  EXPECT_EQ(stemcard::testing::read_file(path), "next line\n");
}
