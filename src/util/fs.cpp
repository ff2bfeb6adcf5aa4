#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace stemcard::files {
namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails: never retry it.
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

UniqueFd open_fd(const fs::path& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

RegularFile open_regular(const fs::path& path, int flags) {
  RegularFile r;
  // O_NONBLOCK changes nothing for the regular file that is kept.
  r.fd = open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | flags);
  if (!r.fd) {
    r.error = errno;
  } else if (::fstat(r.fd.get(), &r.st) != 0) {
    r.error = errno;
    r.fd.reset();
  } else if (!S_ISREG(r.st.st_mode)) {
    r.error = S_ISDIR(r.st.st_mode) ? EISDIR : 0;
    r.fd.reset();
  }
  return r;
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit, int flags) {
  RegularFile file = open_regular(path, flags);
  if (!file.fd || static_cast<std::uint64_t>(file.st.st_size) > limit) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

namespace {

// Calls `read(dst, count, done)` until `n` bytes came, the source ends or a call fails.
template <class Read>
ReadResult read_loop(void* out, std::size_t n, Read read) {
  ReadResult r;
  auto* p = static_cast<unsigned char*>(out);
  while (r.got < n) {
    ssize_t got = read(p + r.got, n - r.got, r.got);
    if (got < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      break;
    }
    if (got == 0) break;
    r.got += static_cast<std::size_t>(got);
  }
  return r;
}

}  // namespace

ReadResult read_exact(int fd, void* out, std::size_t n) {
  return read_loop(out, n, [fd](unsigned char* dst, std::size_t count, std::size_t) { return ::read(fd, dst, count); });
}

ReadResult read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n) {
  return read_loop(out, n, [fd, offset](unsigned char* dst, std::size_t count, std::size_t done) -> ssize_t {
    // An offset past what off_t holds lies past every file's end.
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return ::pread(fd, dst, count, static_cast<off_t>(offset + done));
  });
}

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

namespace {
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int make_dirs(const fs::path& dir, mode_t mode) {
  // The folder itself first, its parents only when missing: the error is then the one the
  // system gives for this folder, as a plain mkdir would report it.
  if (dir.empty()) return 0;
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return err;
    if (int perr = make_dirs(parent, mode)) return perr;
    if (::mkdir(dir.c_str(), mode) == 0) return 0;
    err = errno;
  }
  // An existing folder (or one made meanwhile by someone else) is fine.
  return is_dir(dir) ? 0 : err;
}

namespace {

int remove_dir_contents(int dirfd) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dirfd);
    return e;
  }
  int first = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0 && first == 0) first = errno;
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && first == 0) first = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (first == 0) first = errno;
        continue;
      }
      if (int e = remove_dir_contents(sub); e != 0 && first == 0) first = e;
      if (::unlinkat(::dirfd(d), ent->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
    } else if (::unlinkat(::dirfd(d), ent->d_name, 0) != 0 && errno != ENOENT && first == 0) {
      first = errno;
    }
  }
  ::closedir(d);
  return first;
}

}  // namespace

int remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  // Opened without following a link, so a folder swapped for a link meanwhile is not entered.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  int first = remove_dir_contents(fd);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

std::optional<std::uint64_t> file_size(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  // A hard link never replaces an existing name either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    // The file is in place under its new name; an old name that stays is only a leftover.
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string numbered_wav_name(const std::string& base, std::size_t count) {
  return count == 1 ? fmt::format("{}.wav", base) : fmt::format("{}-{:02}.wav", base, count);
}

NoReplaceMove move_to_free_wav_name(const fs::path& from, const fs::path& dir, const std::string& name,
                                    const std::set<std::string>& reserved, const std::optional<std::string>& base) {
  const std::string stem = base ? *base : name.ends_with(".wav") ? name.substr(0, name.size() - 4) : name;
  for (std::size_t count = 1; count < 1000; ++count) {
    std::string candidate = count == 1 ? name : numbered_wav_name(stem, count);
    // Counting on from a base can come back to `name`, which was just found taken.
    if (count > 1 && (candidate == name || reserved.count(candidate))) continue;
    int err = rename_noreplace(from, dir / candidate);
    if (err != EEXIST) return {err, err ? std::string() : std::move(candidate)};
  }
  return {EEXIST, {}};
}

}  // namespace stemcard::files
