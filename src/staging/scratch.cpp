#include "staging/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "troubleshoot/log.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/uuid.h"

namespace stemcard {
namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return lossy_utf8(p.string()); }

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

// Writes a small file that must not exist yet (never through a symlink).
int write_new_file(const fs::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  if (int e = files::write_all(fd, content.data(), content.size())) {
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// Reads a small regular file without following a symlink. None on failure.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit = 65536) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

void make_scratch(const fs::path& dir) {
  if (int e = files::make_dirs(dir.parent_path())) throw_errno(e);
  // Exclusive and private: a folder someone else prepared under our name is never used.
  if (::mkdir(dir.c_str(), 0700) != 0) throw_errno(errno);
  // Without its lock the folder reads as orphaned and the next sweep removes it.
  if (int e = write_new_file(dir / ".lock", std::to_string(::getpid()))) throw_errno(e);
}

bool owned_by_me(const struct stat& st) { return st.st_uid == ::geteuid(); }

}  // namespace

// ---- guard ---------------------------------------------------------------------

ScratchGuard::ScratchGuard(fs::path path, std::optional<fs::path> pointer_file)
    : path_(std::move(path)), pointer_file_(std::move(pointer_file)) {}

ScratchGuard::ScratchGuard(ScratchGuard&& o) noexcept
    : path_(std::move(o.path_)), pointer_file_(std::move(o.pointer_file_)), released_(o.released_) {
  o.released_ = true;
}

ScratchGuard& ScratchGuard::operator=(ScratchGuard&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    pointer_file_ = std::move(o.pointer_file_);
    released_ = o.released_;
    o.released_ = true;
  }
  return *this;
}

ScratchGuard::~ScratchGuard() { release(); }

void ScratchGuard::release() {
  if (released_) return;
  released_ = true;
  if (int e = files::remove_tree(path_)) {
    LOG_WARN("staging", fmt::format("scratch cleanup failed for {} (non-fatal): {}", display(path_), os_error_text(e)));
  }
  if (pointer_file_) ::unlink(pointer_file_->c_str());
}

void drop_scratch_guard(ScratchGuard& guard) { guard.release(); }

ScratchGuard create_scratch_dir(const fs::path& base) {
  fs::path dir = base / ("stemcrd-" + random_uuid());
  make_scratch(dir);
  return ScratchGuard(dir, std::nullopt);
}

ScratchGuard create_local_scratch(const fs::path& temp_dir) { return create_scratch_dir(temp_dir); }

ScratchGuard create_destination_scratch(const fs::path& output_dir, const fs::path& temp_dir) {
  std::string uuid = random_uuid();
  fs::path dir = output_dir / (".stemcrd-" + uuid);
  make_scratch(dir);
  fs::path pointer = temp_dir / ("stemcrd-ptr-" + uuid);
  if (int e = write_new_file(pointer, lossy_utf8(dir.string()))) {
    if (e != EEXIST) ::unlink(pointer.c_str());  // a partly written pointer of ours
    files::remove_tree(dir);
    throw_errno(e);
  }
  return ScratchGuard(dir, pointer);
}

// ---- liveness and sweeps ----------------------------------------------------------

std::optional<std::uint32_t> parse_lock_pid(const std::string& content) {
  std::string_view t = text::trim(content);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool scratch_owner_alive(const fs::path& scratch_dir) {
  auto content = read_small_file(scratch_dir / ".lock");
  if (!content || !is_valid_utf8(*content)) return false;
  auto pid = parse_lock_pid(*content);
  // 0 would probe our own process group and anything above INT_MAX a negative
  // (group) id: neither names one process, so the owner counts as gone.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  return errno == EPERM;
}

void sweep_scratch_dir(const fs::path& scratch_dir) {
  if (int e = files::remove_tree(scratch_dir)) {
    LOG_WARN("staging",
             fmt::format("orphan scratch sweep failed for {} (non-fatal): {}", display(scratch_dir), os_error_text(e)));
  }
}

namespace {

void handle_pointer_file(const fs::path& pointer) {
  auto content = read_small_file(pointer);
  if (!content || !is_valid_utf8(*content)) return;
  std::string target_text(text::trim(*content));
  fs::path target(target_text);
  // The last component, ignoring trailing separators.
  while (target_text.size() > 1 && target_text.back() == '/') target_text.pop_back();
  fs::path trimmed(target_text);
  std::string name = trimmed.filename().string();
  if (target_text.empty() || name.empty() || name == "." || name == ".." || !is_valid_utf8(name) ||
      !name.starts_with(".stemcrd-")) {
    ::unlink(pointer.c_str());
    return;
  }
  struct stat st {};
  if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!owned_by_me(st)) {
      // Not ours to remove; the pointer naming it is.
      ::unlink(pointer.c_str());
      return;
    }
    if (scratch_owner_alive(trimmed)) return;
    sweep_scratch_dir(trimmed);
    ::unlink(pointer.c_str());
    return;
  }
  fs::path parent = trimmed.parent_path();
  if (parent.empty() || parent == trimmed) return;
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) == 0) ::unlink(pointer.c_str());
}

}  // namespace

void sweep_temp_folder(const fs::path& temp_dir) {
  DIR* d = ::opendir(temp_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name(ent->d_name);
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    if (name.starts_with("stemcrd-")) names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) {
    fs::path p = temp_dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !owned_by_me(st)) continue;
    if (name.starts_with("stemcrd-ptr-") && S_ISREG(st.st_mode)) {
      handle_pointer_file(p);
    } else if (S_ISDIR(st.st_mode)) {
      if (!scratch_owner_alive(p)) sweep_scratch_dir(p);
    }
  }
}

void sweep_output_folder(const fs::path& output_dir) {
  DIR* d = ::opendir(output_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  for (;;) {
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name(ent->d_name);
    if (is_valid_utf8(name) && name.starts_with(".stemcrd-")) names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) {
    fs::path p = output_dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_me(st)) continue;
    if (!scratch_owner_alive(p)) sweep_scratch_dir(p);
  }
}

}  // namespace stemcard
