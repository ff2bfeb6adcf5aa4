#include "staging/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/fs.h"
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

using files::UniqueFd;
using files::write_all;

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
    if (int e = files::make_dirs(parent)) return classify_copy_error(e);
  }
  UniqueFd src = files::open_fd(source, O_RDONLY);
  if (!src) return io_error(errno);
  ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  UniqueFd dst = files::open_fd(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!dst) return classify_copy_error(errno);
  // A second, reading handle on the same file: every chunk is read back through it and
  // compared with what was read from the source, so the copy is checked byte for byte
  // without a second pass over the file.
  UniqueFd back = files::open_fd(destination, O_RDONLY);
  if (!back) return classify_copy_error(errno);
  struct stat wst {};
  if (::fstat(dst.get(), &wst) != 0) return classify_copy_error(errno);
  if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);

  std::unique_ptr<char[]> buf(new char[2 * kCopyChunkBytes]);
  char* const data = buf.get();
  char* const check = buf.get() + kCopyChunkBytes;
  std::uint64_t copied = 0;
  std::uint64_t writeback_from = 0;
  for (;;) {
    const files::ReadResult in = files::read_exact(src.get(), data, kCopyChunkBytes);
    if (in.error) return io_error(in.error);
    if (in.got == 0) break;
    const std::size_t len = in.got;
    if (int e = copy_hooks::write(dst.get(), data, len)) return classify_copy_error(e);
    const files::ReadResult back_in = files::read_exact_at(back.get(), copied, check, len);
    if (back_in.error) return classify_copy_error(back_in.error);
    if (back_in.got != len || std::memcmp(data, check, len) != 0)
      return verification_failed(expected, copied);
    copied += len;
    if (to_disk && copied - writeback_from >= kWritebackStep) {
      ::sync_file_range(dst.get(), static_cast<off_t>(writeback_from), static_cast<off_t>(copied - writeback_from),
                        SYNC_FILE_RANGE_WRITE);
      writeback_from = copied;
    }
    if (progress) progress(copied);
    if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);
  }
  if (copied != expected) return verification_failed(expected, copied);
  if (to_disk) {
    while (::fsync(dst.get()) != 0) {
      if (errno != EINTR) return classify_copy_error(errno);
    }
  }
  // A file system that reports write errors only when the file is closed says so here.
  if (int e = dst.close(); e != 0 && e != EINTR) return classify_copy_error(e);
  if (to_disk) fsync_parent_dir(destination);

  // The copy must still be the file at its name, whole: a destination that vanished or was
  // replaced under us must not pass as copied.
  struct stat nst {};
  if (::stat(destination.c_str(), &nst) != 0) return classify_copy_error(errno);
  if (nst.st_dev != wst.st_dev || nst.st_ino != wst.st_ino) return of_kind(CopyError::Kind::DestinationUnavailable);
  if (static_cast<std::uint64_t>(nst.st_size) != expected)
    return verification_failed(expected, static_cast<std::uint64_t>(nst.st_size));
  // The source is not read again by anyone; let the cache drop it.
  ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_DONTNEED);
  return std::nullopt;
}

namespace {

// Plain content copy for move_file's fallback; returns 0 or errno.
int copy_content(const fs::path& from, const fs::path& to) {
  UniqueFd in = files::open_fd(from, O_RDONLY);
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  UniqueFd out = files::open_fd(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
  if (!out) return errno;
  std::unique_ptr<char[]> buf(new char[kCopyChunkBytes]);
  for (;;) {
    const files::ReadResult r = files::read_exact(in.get(), buf.get(), kCopyChunkBytes);
    if (r.error) return r.error;
    if (r.got == 0) break;
    if (int e = write_all(out.get(), buf.get(), r.got)) return e;
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  if (::fsync(out.get()) != 0) return errno;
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
