/*
 * POSIX helpers that report failure as an errno value instead of throwing.
 */
#include "util/fd_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace stemcard::fdio {

int write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int make_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return 0;
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int e = make_dirs(parent, mode)) return e;
  }
  // EEXIST covers a folder made by another process between the stat and this mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace stemcard::fdio
