#pragma once
// Exclusive access to one stored file for a whole read-modify-write, within this process
// (a mutex the caller owns) and across processes (an advisory flock on "<file>.lock"
// beside it): a second program window is a second process.
#include <filesystem>
#include <mutex>

namespace stemcard {

class FileLock {
 public:
  // Blocks until both are held. Re-entrant on the same thread for the same file, so a
  // writer may take it again inside a caller's read-modify-write. When the lock file cannot
  // be created (no folder, read-only disk) only the mutex is held: the write that follows
  // fails and reports that itself.
  FileLock(std::recursive_mutex& mutex, const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;

  static std::filesystem::path lock_path(const std::filesystem::path& file);

 private:
  std::unique_lock<std::recursive_mutex> mutex_lock_;
  std::filesystem::path lock_file_;
  bool owns_ = false;
};

}  // namespace stemcard
