/*
 * Marks work folders with a .lock file that holds the owner's pid, and has the kind remove folders
 * whose owner is gone. Only directories owned by the effective user are touched. sweep_folder
 * handles every dead match under a parent. sweep_pointer follows a file naming one folder and
 * decides whether the folder, the pointer, or neither goes.
 */
#include "util/work_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace stemcard::work_marks {
namespace fs = std::filesystem;

int write_new_file(const fs::path& path, const std::string& content) {
  // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a final symlink, so an
  // existing lock is never overwritten; mode 0600 leaves the file to its owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  if (int e = files::write_all(fd, content.data(), content.size())) {
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit) {
  return files::read_regular_file(path, limit, O_NOFOLLOW);
}

int write_lock(const fs::path& dir) { return write_new_file(dir / ".lock", std::to_string(::getpid())); }

bool has_lock(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / ".lock").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::uint32_t> parse_lock_pid(const std::string& content) { return text::parse_u32(text::trim(content)); }

bool owner_alive(const fs::path& dir) {
  auto content = read_small_file(dir / ".lock");
  // A lock that cannot be read as small UTF-8 text counts as an owner that is gone.
  if (!content || !is_valid_utf8(*content)) return false;
  auto pid = parse_lock_pid(*content);
  // 0 would probe our own process group and anything above INT_MAX a negative
  // (group) id: neither names one process, so the owner counts as gone.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  // EPERM means the process exists but belongs to another user, so it still counts as alive.
  return errno == EPERM;
}

bool owned_by_me(const struct stat& st) { return st.st_uid == ::geteuid(); }

std::vector<std::string> list_names(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return names;
  for (;;) {
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    std::string name(ent->d_name);
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

bool is_dead(const fs::path& dir, const Kind& kind) {
  // A kind that requires a lock never treats an unlocked folder as dead; when no lock is required,
  // a folder without one is dead.
  if (kind.lock_required && !has_lock(dir)) return false;
  return !owner_alive(dir);
}

std::vector<fs::path> dead_folders(const fs::path& folder, const Kind& kind) {
  std::vector<fs::path> dead;
  for (const auto& name : list_names(folder, "")) {
    if (!kind.name_matches(name)) continue;
    fs::path p = folder / name;
    struct stat st {};
    // lstat keeps a symlink from counting as a folder, and folders of other users are skipped.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_by_me(st)) continue;
    if (is_dead(p, kind)) dead.push_back(std::move(p));
  }
  return dead;
}

void sweep_folder(const fs::path& folder, const Kind& kind) {
  for (const auto& p : dead_folders(folder, kind)) kind.remove(p);
}

void sweep_pointer(const fs::path& pointer, const Kind& kind) {
  auto content = read_small_file(pointer);
  if (!content || !is_valid_utf8(*content)) return;
  std::string target_text(text::trim(*content));
  // The last component, ignoring trailing separators.
  while (target_text.size() > 1 && target_text.back() == '/') target_text.pop_back();
  fs::path target(target_text);
  std::string name = target.filename().string();
  if (target_text.empty() || name.empty() || name == "." || name == ".." || !is_valid_utf8(name) ||
      !kind.name_matches(name)) {
    ::unlink(pointer.c_str());
    return;
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Not ours to remove, or finished work: only the pointer naming it goes.
    if (!owned_by_me(st) || (kind.lock_required && !has_lock(target))) {
      ::unlink(pointer.c_str());
      return;
    }
    if (owner_alive(target)) return;
    // A folder kept for a later sweep keeps the pointer by which later starts find it.
    if (kind.remove(target)) ::unlink(pointer.c_str());
    return;
  }
  // The target is missing or not a folder: the pointer goes only when the target's parent folder
  // still exists.
  fs::path parent = target.parent_path();
  if (parent.empty() || parent == target) return;
  struct stat pst {};
  if (::stat(parent.c_str(), &pst) == 0) ::unlink(pointer.c_str());
}

}  // namespace stemcard::work_marks
