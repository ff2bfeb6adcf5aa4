#include "staging/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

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

int make_parents(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int e = make_parents(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Fills buf up to len unless the file ends first; returns bytes read or -errno.
ssize_t read_full(int fd, char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

int write_all(int fd, const char* buf, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

// A fast 64-bit checksum of one chunk (four multiply-rotate lanes over 8-byte words);
// it only has to tell a copied chunk from a damaged one.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL;
inline std::uint64_t round64(std::uint64_t acc, std::uint64_t in) { return rotl(acc + in * kP2, 31) * kP1; }

std::uint64_t chunk_hash(const char* p, std::size_t n) {
  std::uint64_t a = kP1 + kP2, b = kP2, c = 0, d = 0 - kP1;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    a = round64(a, w[0]);
    b = round64(b, w[1]);
    c = round64(c, w[2]);
    d = round64(d, w[3]);
  }
  std::uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + n;
  for (; i < n; ++i) h = rotl(h ^ (static_cast<unsigned char>(p[i]) * kP3), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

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
                                            const CopyProgress& progress, const std::atomic<bool>& stop) {
  struct stat sst {};
  if (::stat(source.c_str(), &sst) != 0) return io_error(errno);
  const std::uint64_t expected = static_cast<std::uint64_t>(sst.st_size);

  if (fs::path parent = destination.parent_path(); !parent.empty()) {
    if (int e = make_parents(parent)) return classify_copy_error(e);
  }
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.fd < 0) return io_error(errno);
  ::posix_fadvise(src.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Fd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (dst.fd < 0) return classify_copy_error(errno);
  if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);

  std::unique_ptr<char[]> buf(new char[kCopyChunkBytes]);
  std::vector<std::uint64_t> hashes;
  hashes.reserve(static_cast<std::size_t>(expected / kCopyChunkBytes + 1));
  std::uint64_t copied = 0;
  std::uint64_t writeback_from = 0;
  for (;;) {
    ssize_t n = read_full(src.fd, buf.get(), kCopyChunkBytes);
    if (n < 0) return io_error(static_cast<int>(-n));
    if (n == 0) break;
    if (int e = write_all(dst.fd, buf.get(), static_cast<std::size_t>(n))) return classify_copy_error(e);
    hashes.push_back(chunk_hash(buf.get(), static_cast<std::size_t>(n)));
    copied += static_cast<std::uint64_t>(n);
    if (copied - writeback_from >= kWritebackStep) {
      ::sync_file_range(dst.fd, static_cast<off_t>(writeback_from), static_cast<off_t>(copied - writeback_from),
                        SYNC_FILE_RANGE_WRITE);
      writeback_from = copied;
    }
    if (progress) progress(copied);
    if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);
  }
  if (copied != expected) return verification_failed(expected, copied);
  while (::fsync(dst.fd) != 0) {
    if (errno != EINTR) return classify_copy_error(errno);
  }
  fsync_parent_dir(destination);

  // Read the copy back through its name: a destination that vanished or was replaced
  // under us, or data that did not arrive intact, must not pass as copied.
  struct stat wst {};
  if (::fstat(dst.fd, &wst) != 0) return classify_copy_error(errno);
  Fd back(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
  if (back.fd < 0) return classify_copy_error(errno);
  struct stat bst {};
  if (::fstat(back.fd, &bst) != 0) return classify_copy_error(errno);
  if (bst.st_dev != wst.st_dev || bst.st_ino != wst.st_ino) return of_kind(CopyError::Kind::DestinationUnavailable);
  ::posix_fadvise(back.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint64_t verified = 0;
  for (std::size_t i = 0;; ++i) {
    ssize_t n = read_full(back.fd, buf.get(), kCopyChunkBytes);
    if (n < 0) return classify_copy_error(static_cast<int>(-n));
    if (n == 0) break;
    if (i >= hashes.size() || chunk_hash(buf.get(), static_cast<std::size_t>(n)) != hashes[i])
      return verification_failed(expected, verified);
    verified += static_cast<std::uint64_t>(n);
    if (stop.load(std::memory_order_relaxed)) return of_kind(CopyError::Kind::Cancelled);
  }
  if (verified != expected) return verification_failed(expected, verified);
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
