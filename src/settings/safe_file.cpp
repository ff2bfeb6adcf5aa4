/*
 * Implements bounded whole-file reads, atomic replacement through a uniquely named temporary file,
 * cleanup of temporaries left by an interrupted save, and a timestamped copy of a file before it
 * is replaced. The throwing functions report failures as FileError, built from errno text by fail
 * or from a read's reason. write_file_atomic and remove_interrupted_saves share temp_prefix and
 * resolve_target. The cleanup therefore looks for exactly the names a save creates, beside a
 * link's target rather than the link.
 */
#include "settings/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "util/fs.h"
#include "util/os_error.h"

namespace stemcard::safe_file {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err) { throw FileError(os_error_text(err)); }

using files::UniqueFd;

void write_all(int fd, std::string_view data) {
  if (int err = files::write_all(fd, data.data(), data.size())) fail(err);
}

// Temporary files of a save are ".<name>.tmp-<lower-case hex>".
std::string temp_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

std::string random_suffix() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Uniqueness only; O_EXCL catches a collision.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // The fallback is lower-case hex too, so remove_interrupted_saves still recognises these
    // names.
    return fmt::format("{:x}{:x}", static_cast<unsigned long long>(t), static_cast<unsigned>(::getpid()));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Where the bytes of `path` really live: symbolic links are followed to their target.
fs::path resolve_target(fs::path path) {
  // At most 40 links are followed; a failed status or unreadable link stops the walk and the path
  // reached so far is used. A relative target is taken from the link's own folder.
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) break;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

void sync_dir(const fs::path& dir) {
  // Syncing the folder makes the rename itself durable; an empty parent means the working folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the rename itself has happened
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string ReadResult::error_text() const { return error ? os_error_text(error) : reason; }

ReadResult read_file(const fs::path& path) {
  ReadResult r;
  auto failed = [&r](int err, std::string reason = {}) {
    r.status = ReadResult::Status::Failed;
    r.error = err;
    r.reason = std::move(reason);
    r.bytes.clear();
    return r;
  };
  files::RegularFile file = files::open_regular(path);
  if (!file.fd) {
    // No descriptor and no errno means the path exists but is not a regular file.
    if (file.error == 0) return failed(0, "not a regular file");
    if (file.error != ENOENT && file.error != ENOTDIR) return failed(file.error);
    r.error = file.error;
    r.status = ReadResult::Status::Missing;
    return r;
  }
  const int fd = file.fd.get();
  const struct stat& st = file.st;
  // Checked before reading and again per chunk below, since the file may grow while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReadBytes)
    return failed(0, fmt::format("file is larger than {} bytes", kMaxReadBytes));
  r.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
    if (r.bytes.size() > kMaxReadBytes) return failed(0, fmt::format("file is larger than {} bytes", kMaxReadBytes));
  }
  r.status = ReadResult::Status::Ok;
  return r;
}

void create_dir_all(const fs::path& dir) {
  // A file anywhere in the chain reads as "exists": mkdir's ENOTDIR for one standing above
  // the folder is reported as EEXIST, as for one in its place.
  if (int err = files::make_dirs(dir)) fail(err == ENOTDIR ? EEXIST : err);
}

void write_file_atomic(const fs::path& path_in, std::string_view contents, AtLink at_link) {
  fs::path path = at_link == AtLink::WriteThrough ? resolve_target(path_in) : path_in;
  fs::path dir = path.parent_path();
  create_dir_all(dir);

  fs::path tmp;
  int fd = -1;
  // Up to 16 names are tried; only EEXIST moves on to the next name, and any other open error
  // fails at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir / (temp_prefix(path) + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) fail(errno);
  }
  if (fd < 0) fail(EEXIST);
  UniqueFd file(fd);
  try {
    // A file the user restricted keeps its permissions.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    write_all(fd, contents);
    if (::fsync(fd) != 0) fail(errno);
    // Close errors are checked because a delayed write error can surface there; the rename comes
    // last, so the old file stays until the new one is complete.
    if (int err = file.close()) fail(err);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Runs only after a successful rename, outside the cleanup, so the temporary is never unlinked
  // once it carries the new name.
  sync_dir(dir);
}

void remove_interrupted_saves(const fs::path& path_in) {
  fs::path path = resolve_target(path_in);
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    // For "settings.json", ".settings.json.tmp-a1b2" is removed, while ".settings.json.tmp-"
    // (empty suffix) and ".settings.json.tmp-A1" (upper case) are kept.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    std::error_code sec;
    if (!entry.is_regular_file(sec) || entry.is_symlink(sec)) continue;
    ::unlink(entry.path().c_str());
  }
}

fs::path copy_aside(const fs::path& path) {
  ReadResult src = read_file(path);
  // A read that failed without an errno (not a regular file, too large) keeps its reason; a
  // missing file becomes ENOENT.
  if (src.status == ReadResult::Status::Failed && !src.error) throw FileError(src.reason);
  if (src.status != ReadResult::Status::Ok) fail(src.error ? src.error : ENOENT);

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = fmt::format("{}.unreadable-{}", path.filename().string(), stamp);

  // Names run from the bare stamp through -2 up to -999; only EEXIST moves on, and mode 0600
  // limits the copy to its owner.
  for (int n = 1; n < 1000; ++n) {
    fs::path dest = path.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(errno);
    }
    UniqueFd file(fd);
    try {
      write_all(fd, src.bytes);
      if (::fsync(fd) != 0) fail(errno);
      if (int err = file.close()) fail(err);
    } catch (...) {
      ::unlink(dest.c_str());
      throw;
    }
    return dest;
  }
  fail(EEXIST);
}

}  // namespace stemcard::safe_file
