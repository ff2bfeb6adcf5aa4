/*
 * Tests FileLock, which holds an in-process recursive mutex together with an flock on a sibling
 * ".lock" file. free_for_others opens that lock file a second time. flock locks belong to an open
 * file description, so that second open's non-blocking exclusive lock fails for as long as
 * FileLock holds the lock. The first test nests two locks on one file and checks that the file
 * lock lasts until the outer one ends. The second shows that when the lock file's folder is
 * absent, the mutex still shuts out other threads and no folder gets made.
 */
#include "util/file_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "support/temp_dir.h"

using namespace stemcard;

namespace {

// Whether another open of the lock file (as another process would) can take the lock now.
bool free_for_others(const std::filesystem::path& file) {
  int fd = ::open(FileLock::lock_path(file).c_str(), O_RDWR | O_CLOEXEC);
  // A lock file that cannot be opened carries no lock, so it counts as free.
  if (fd < 0) return true;
  // LOCK_NB makes flock fail at once instead of blocking while the lock is held.
  bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return got;
}

TEST(FileLock, HeldAcrossNestingAndReleasedAtTheEnd) {
  stemcard::testing::TempDir dir;
  std::recursive_mutex m;
  auto file = dir.path() / "store.json";
  {
    FileLock outer(m, file);
    EXPECT_EQ(FileLock::lock_path(file), dir.path() / "store.json.lock");
    EXPECT_FALSE(free_for_others(file));
    {
      FileLock inner(m, file);  // the writer inside a read-modify-write
      EXPECT_FALSE(free_for_others(file));
    }
    // Ending the inner lock must not drop the file lock while the outer one is still alive.
    EXPECT_FALSE(free_for_others(file));
  }
  EXPECT_TRUE(free_for_others(file));
}

TEST(FileLock, NoLockFileStillLocksThisProcess) {
  stemcard::testing::TempDir dir;
  std::recursive_mutex m;
  FileLock lock(m, dir.path() / "missing" / "store.json");
  // Taking the lock must not create the missing folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
  bool other_thread_got_it = true;
  std::thread([&] {
    // This has to be tried from another thread, because a recursive_mutex lets its owning thread
    // lock it again.
    other_thread_got_it = m.try_lock();
    if (other_thread_got_it) m.unlock();
  }).join();
  EXPECT_FALSE(other_thread_got_it);
}

}  // namespace
