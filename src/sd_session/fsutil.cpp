#include "sd_session/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace stemcard::sd_session {
namespace fs = std::filesystem;

int make_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return err;
    if (int perr = make_dirs(parent)) return perr;
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  // An existing folder (or one made meanwhile by someone else) is fine.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

void remove_tree(const fs::path& dir) {
  // remove_all does not follow symbolic links inside the tree.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace stemcard::sd_session
