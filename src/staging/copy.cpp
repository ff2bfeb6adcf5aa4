#include "staging/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/fd_io.h"
#include "util/json.h"
#include "util/os_error.h"

namespace stemcard {
namespace fs = std::filesystem;

std::string CopyError::text() const {
  switch (kind) {
    case Kind::OutOfSpace: return "destination is out of space";
    case Kind::DestinationUnavailable: return "destination became unavailable";
    case Kind::VerificationFailed: return fmt::format("copy verification failed: expected {} bytes, got {}", expected, got);
    case Kind::Cancelled: return "cancelled";
    case Kind::Io: return fmt::format("I/O error: {}", os_error_text(os_error));
  }
  return "I/O error";
}

CopyError classify_copy_error(int err) {
  CopyError e;
  if (err == ENOSPC) {
    e.kind = CopyError::Kind::OutOfSpace;
  } else if (err == ENOENT || err == ENODEV || err == ENXIO) {
    e.kind = CopyError::Kind::DestinationUnavailable;
  } else {
    e.kind = CopyError::Kind::Io;
  }
  e.os_error = err;
  return e;
}

namespace {

CopyError io_error(int err) {
  CopyError e;
  e.kind = CopyError::Kind::Io;
  e.os_error = err;
  return e;
}
CopyError of_kind(CopyError::Kind k) {
  CopyError e;
  e.kind = k;
  return e;
}
CopyError verification_failed(std::uint64_t expected, std::uint64_t got) {
  CopyError e;
  e.kind = CopyError::Kind::VerificationFailed;
  e.expected = expected;
  e.got = got;
  return e;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills buf up to len unless the file ends first; returns bytes read or -errno.
// `read(dst, n, got)` reads the next bytes, `got` of them being in already.
template <class ReadFn>
ssize_t fill(char* buf, std::size_t len, ReadFn read) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = read(buf + got, len - got, got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t read_full(int fd, char* buf, std::size_t len) {
  return fill(buf, len, [fd](char* dst, std::size_t n, std::size_t) { return ::read(fd, dst, n); });
}

using fdio::write_all;

// Like read_full, at an offset.
ssize_t pread_full(int fd, char* buf, std::size_t len, off_t offset) {
  return fill(buf, len, [fd, offset](char* dst, std::size_t n, std::size_t got) {
    return ::pread(fd, dst, n, offset + static_cast<off_t>(got));
  });
}

}  // namespace

namespace copy_hooks {
namespace {
WriteFn g_write;
}
void set_write(WriteFn fn) { g_write = std::move(fn); }
int write(int fd, const char* buf, std::size_t len) { return g_write ? g_write(fd, buf, len) : write_all(fd, buf, len); }
}  // namespace copy_hooks

namespace {

// Start write-back of what was written so far every few MiB, so the final fsync does
// not wait for the whole file at once.
constexpr std::uint64_t kWritebackStep = 8ULL * 1024 * 1024;

}  // namespace

void fsync_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

std::optional<CopyError> copy_file_verified(const fs::path& source, const fs::path& destination,
                                            const CopyProgress& progress, const std::atomic<bool>& stop,
                                            CopySync sync) {
  const bool to_disk = sync == CopySync::ToDisk;
  struct stat sst {};
  if (::stat(source.c_str(), &sst) != 0) return io_error(errno);
  const std::uint64_t expected = static_cast<std::uint64_t>(sst.st_size);

  if (fs::path parent = destination.parent_path(); !parent.empty()) {
    if (int e = fdio::make_dirs(parent)) return classify_copy_error(e);
  }
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return io_error(errno);
  ::posix_fadvise(src.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Fd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (dst.fd < 0) return classify_copy_error(errno);
  // A second, reading handle on the same file: every chunk is read back through it and
  // compared with what was read from the source, so the copy is checked byte for byte
  // without a second pass over the file.
  Fd back(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
  if (back.fd < 0) return classify_copy_error(errno);
  struct stat wst {};
  if (::fstat(dst.fd, &wst) != 0) return classify_copy_error(errno);
  if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);

  std::unique_ptr<char[]> buf(new char[2 * kCopyChunkBytes]);
  char* const data = buf.get();
  char* const check = buf.get() + kCopyChunkBytes;
  std::uint64_t copied = 0;
  std::uint64_t writeback_from = 0;
  for (;;) {
    ssize_t n = read_full(src.fd, data, kCopyChunkBytes);
    if (n < 0) return io_error(static_cast<int>(-n));
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (int e = copy_hooks::write(dst.fd, data, len)) return classify_copy_error(e);
    ssize_t r = pread_full(back.fd, check, len, static_cast<off_t>(copied));
    if (r < 0) return classify_copy_error(static_cast<int>(-r));
    if (static_cast<std::size_t>(r) != len || std::memcmp(data, check, len) != 0)
      return verification_failed(expected, copied);
    copied += len;
    if (to_disk && copied - writeback_from >= kWritebackStep) {
      ::sync_file_range(dst.fd, static_cast<off_t>(writeback_from), static_cast<off_t>(copied - writeback_from),
                        SYNC_FILE_RANGE_WRITE);
      writeback_from = copied;
    }
    if (progress) progress(copied);
    if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);
  }
  if (copied != expected) return verification_failed(expected, copied);
  if (to_disk) {
    while (::fsync(dst.fd) != 0) {
      if (errno != EINTR) return classify_copy_error(errno);
    }
  }
  // A file system that reports write errors only when the file is closed says so here.
  int closing = dst.fd;
  dst.fd = -1;
  if (::close(closing) != 0 && errno != EINTR) return classify_copy_error(errno);
  if (to_disk) fsync_parent_dir(destination);

  // The copy must still be the file at its name, whole: a destination that vanished or was
  // replaced under us must not pass as copied.
  struct stat nst {};
  if (::stat(destination.c_str(), &nst) != 0) return classify_copy_error(errno);
  if (nst.st_dev != wst.st_dev || nst.st_ino != wst.st_ino) return of_kind(CopyError::Kind::DestinationUnavailable);
  if (static_cast<std::uint64_t>(nst.st_size) != expected)
    return verification_failed(expected, static_cast<std::uint64_t>(nst.st_size));
  // The source is not read again by anyone; let the cache drop it.
  ::posix_fadvise(src.fd, 0, 0, POSIX_FADV_DONTNEED);
  return std::nullopt;
}

namespace {

// Plain content copy for move_file's fallback; returns 0 or errno.
int copy_content(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return errno;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return errno;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.fd < 0) return errno;
  std::unique_ptr<char[]> buf(new char[kCopyChunkBytes]);
  for (;;) {
    ssize_t n = read_full(in.fd, buf.get(), kCopyChunkBytes);
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) break;
    if (int e = write_all(out.fd, buf.get(), static_cast<std::size_t>(n))) return e;
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return errno;
  if (::fsync(out.fd) != 0) return errno;
  return 0;
}

}  // namespace

std::optional<std::string> move_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
  int rename_err = errno;
  if (int e = copy_content(from, to)) {
    return fmt::format("Failed to copy temp file to {}: {} (rename: {})", lossy_utf8(to.string()), os_error_text(e),
                       os_error_text(rename_err));
  }
  if (::unlink(from.c_str()) != 0) {
    return fmt::format("Failed to remove temp file {} after copy: {}", lossy_utf8(from.string()), last_os_error());
  }
  return std::nullopt;
}

}  // namespace stemcard
