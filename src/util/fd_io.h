#pragma once
// Whole writes and folder creation that answer the system's error number.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace stemcard::fdio {

// Writes all `n` bytes, retrying interrupted and short writes. Returns 0 or the errno of
// the failing call (EIO when the system accepts nothing without saying why).
int write_all(int fd, const void* data, std::size_t n);

// Creates `dir` and every missing ancestor with `mode` (less the umask); an existing folder
// is fine. Returns 0 or the errno of the failing step (ENOTDIR where a file stands in the way).
int make_dirs(const std::filesystem::path& dir, mode_t mode = 0777);

}  // namespace stemcard::fdio
