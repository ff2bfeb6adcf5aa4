#pragma once
// Scratch folders: temporary work space owned by one job, marked with the owner's pid
// so that a later start can find and remove what a crashed run left behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stemcard {

// Owns one scratch folder (and, for one inside an output folder, the pointer file in
// the temporary folder that names it). Released exactly once: by release() or by the
// destructor, whichever comes first. Move-only.
class ScratchGuard {
 public:
  ScratchGuard(std::filesystem::path path, std::optional<std::filesystem::path> pointer_file);
  ScratchGuard(ScratchGuard&& other) noexcept;
  ScratchGuard& operator=(ScratchGuard&& other) noexcept;
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  ~ScratchGuard();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::filesystem::path>& pointer_file() const { return pointer_file_; }
  bool released() const { return released_; }

  // Removes the folder with its content (never following symlinks; a failure is
  // logged at WARN, target `staging`), then the pointer file (failure ignored).
  // A second call does nothing.
  void release();

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> pointer_file_;
  bool released_ = false;
};

// Same as guard.release().
void drop_scratch_guard(ScratchGuard& guard);

// Creates "stemcrd-<uuid>" in `base` (missing parents 0777 less umask, the scratch
// folder itself 0700, created exclusively) with its ".lock". Throws std::system_error
// with the errno on failure.
ScratchGuard create_scratch_dir(const std::filesystem::path& base);

// create_scratch_dir(temp_dir). The program passes default_temp_folder().
ScratchGuard create_local_scratch(const std::filesystem::path& temp_dir);

// Creates ".stemcrd-<uuid>" inside `output_dir` with its ".lock", and the pointer file
// "stemcrd-ptr-<uuid>" in `temp_dir`. Throws std::system_error; nothing stays behind
// when the pointer cannot be written.
ScratchGuard create_destination_scratch(const std::filesystem::path& output_dir,
                                        const std::filesystem::path& temp_dir);

// Whether the process named by the folder's ".lock" still runs (EPERM counts as alive).
// A missing, unreadable or malformed lock, pid 0 and pids above 2147483647 count as gone.
bool scratch_owner_alive(const std::filesystem::path& scratch_dir);

// Removes a scratch folder with its content; never fails (WARN, target `staging`).
void sweep_scratch_dir(const std::filesystem::path& scratch_dir);

// The start-up sweep of `temp_dir`: dead "stemcrd-" folders and, through the pointer
// files, dead ".stemcrd-" folders on destination drives. Only entries owned by the
// current user are touched; symlinks are never followed. Never fails.
void sweep_temp_folder(const std::filesystem::path& temp_dir);

// The forward job's sweep of dead ".stemcrd-" folders directly inside its output
// folder (run before the output-folder emptiness check). Never fails. The text of each
// WARN about a killed run's tracks put in place (see sweep_destination_scratch), in order.
std::vector<std::string> sweep_output_folder(const std::filesystem::path& output_dir);

// One finished track that a run moves out of its marked folder in the output folder:
// its file name there, its final file name in the output folder, and its size.
struct PlannedRename {
  std::string from;
  std::string to;
  std::uint64_t bytes = 0;
};

// Records in `marked_dir` the renames a run is about to make into its parent folder, so
// that a sweep after a kill finishes them rather than deleting finished tracks. Written
// whole under a temporary name, synced and renamed into place: a sweep finds the record
// complete or not at all. None, or the failure's text.
std::optional<std::string> write_rename_plan(const std::filesystem::path& marked_dir,
                                             const std::vector<PlannedRename>& plan);

// The sweep of one dead marked folder in an output folder: the tracks its rename record
// lists that are still there (regular files of the recorded size) are moved to their
// final names in the output folder, never replacing anything (a taken name counts on as
// "{base}-02.wav", "{base}-03.wav", …), with one WARN (target `staging`); then the folder
// is removed. A folder holding a track that could not be moved stays for a later sweep, and
// so does its pointer file. Without a valid record (one a run could have written: at most
// one entry per slot, no file or final name twice) the folder is simply removed. Never fails.
void sweep_destination_scratch(const std::filesystem::path& marked_dir);

}  // namespace stemcard
