#pragma once
// Marks of a run's unfinished work on disk, shared by every kind of work that a killed run
// can leave behind: a ".lock" file inside the folder holding the owner's process id, and
// pointer files in the temporary folder naming marked folders that lie elsewhere. A later
// start removes marked folders whose owner is gone, and nothing else.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stemcard::work_marks {

// Writes a small file that must not exist yet, never through a symlink (0600). 0 or the errno.
int write_new_file(const std::filesystem::path& path, const std::string& content);

// Reads a small regular file without following a symlink. None on failure or past `limit` bytes.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 65536);

// Marks `dir` as this process's unfinished work: its ".lock" with the decimal pid. 0 or the errno.
int write_lock(const std::filesystem::path& dir);

// Whether `dir` holds a ".lock" that is a regular file (a link there is no mark of ours).
bool has_lock(const std::filesystem::path& dir);

// A lock file's text: trimmed, one optional "+", decimal u32. None when malformed.
std::optional<std::uint32_t> parse_lock_pid(const std::string& text);

// Whether the process named by the folder's ".lock" still runs (EPERM counts as alive).
// A missing, unreadable or malformed lock, pid 0 and pids above 2147483647 count as gone.
bool owner_alive(const std::filesystem::path& dir);

// Whether a file system object belongs to the user this process runs as.
bool owned_by_me(const struct stat& st);

// Names in `folder` that begin with `prefix` and are valid UTF-8; empty when it cannot be listed.
std::vector<std::string> list_names(const std::filesystem::path& folder, std::string_view prefix);

// What one kind of marked work looks like.
struct Kind {
  // Whether a folder's name is one this kind of work uses.
  bool (*name_matches)(std::string_view name);
  // true: only a folder that still carries its lock is unfinished; without one the work was
  // finished (its lock is the last thing removed) and stays. false: a folder whose lock is
  // missing was never fully marked and goes.
  bool lock_required;
  // Removes one dead folder with its content; never fails (logs on its own). false: the
  // folder is kept on purpose for a later sweep, and so is a pointer naming it.
  bool (*remove)(const std::filesystem::path& dir);
};

// Whether a folder of this kind (a real folder of ours) is unfinished work whose owner is gone.
bool is_dead(const std::filesystem::path& dir, const Kind& kind);

// The dead folders of `kind` directly inside `folder`: real folders (links are never
// followed) owned by the current user, with a matching name. Empty when it cannot be listed.
std::vector<std::filesystem::path> dead_folders(const std::filesystem::path& folder, const Kind& kind);

// Removes the dead_folders of `kind` inside `folder`. Never fails.
void sweep_folder(const std::filesystem::path& folder, const Kind& kind);

// One pointer file naming a folder of `kind`: a target whose name does not match loses its
// pointer untouched; a dead target is removed, then the pointer (both stay when the removal
// keeps the folder on purpose); a finished or foreign target keeps its content and loses the
// pointer; a live one keeps both; a target that is gone loses its pointer once its parent
// folder can be reached (a drive that is not mounted keeps it).
void sweep_pointer(const std::filesystem::path& pointer, const Kind& kind);

}  // namespace stemcard::work_marks
