#include "util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace stemcard {
namespace {

struct Held {
  int fd = -1;
  int depth = 0;
};

// Lock files this process holds, with their nesting depth. flock locks of two descriptors
// of the same file exclude each other even within one process, so a nested acquisition
// must reuse the outer one's descriptor.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Held>& held() {
  static std::map<std::string, Held> h;
  return h;
}

int open_and_lock(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path FileLock::lock_path(const std::filesystem::path& file) {
  std::filesystem::path p = file;
  p += ".lock";
  return p;
}

FileLock::FileLock(std::recursive_mutex& mutex, const std::filesystem::path& file)
    : mutex_lock_(mutex), lock_file_(lock_path(file)) {
  // The caller's mutex is held: no other thread of this process touches this entry now.
  {
    std::lock_guard g(held_mutex());
    auto it = held().find(lock_file_.string());
    if (it != held().end()) {
      ++it->second.depth;
      owns_ = true;
      return;
    }
  }
  int fd = open_and_lock(lock_file_);
  if (fd < 0) return;
  std::lock_guard g(held_mutex());
  held()[lock_file_.string()] = Held{fd, 1};
  owns_ = true;
}

FileLock::FileLock(FileLock&& other) noexcept
    : mutex_lock_(std::move(other.mutex_lock_)), lock_file_(std::move(other.lock_file_)), owns_(other.owns_) {
  other.owns_ = false;
}

FileLock::~FileLock() {
  if (!owns_) return;
  std::lock_guard g(held_mutex());
  auto it = held().find(lock_file_.string());
  if (it == held().end()) return;
  if (--it->second.depth == 0) {
    // Closing the last descriptor releases the flock.
    ::close(it->second.fd);
    held().erase(it);
  }
}

}  // namespace stemcard
