#pragma once
// Whole writes on file descriptors.
#include <cstddef>

namespace stemcard::fdio {

// Writes all `n` bytes, retrying interrupted and short writes. Returns 0 or the errno of
// the failing call (EIO when the system accepts nothing without saying why).
int write_all(int fd, const void* data, std::size_t n);

}  // namespace stemcard::fdio
