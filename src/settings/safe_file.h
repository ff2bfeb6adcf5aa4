#pragma once
// File primitives of the two stores: whole-file reads, crash-safe replacement, and
// keeping a copy of a file that cannot be read before anything replaces it.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stemcard::safe_file {

// what() is the system's text in the form "{text} (os error {n})".
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// No stored file of ours comes near this; anything larger is not ours to load whole.
inline constexpr std::size_t kMaxReadBytes = 64u << 20;

struct ReadResult {
  enum class Status { Ok, Missing, Failed } status = Status::Missing;
  std::string bytes;   // Ok only
  int error = 0;       // errno for Failed, or 0 with `reason`
  std::string reason;  // Failed without an errno: not a regular file, too large
  // "{text} (os error {n})" or the reason.
  std::string error_text() const;
};
// The whole file; Missing for ENOENT and ENOTDIR (no such file can exist there). Only a
// regular file of at most kMaxReadBytes is read: a FIFO or device never blocks or floods.
ReadResult read_file(const std::filesystem::path& path);

// mkdir -p with mode 0777 less the umask; an existing folder is fine.
void create_dir_all(const std::filesystem::path& dir);

// What a save does with a symbolic link at its path.
enum class AtLink { WriteThrough, Replace };

// Writes `contents` to a new file beside `path` (mode 0666 less the umask), syncs it and
// renames it over `path`, so readers see the old file or the new one, never a mix.
// A symbolic link at `path` is written through (its target is replaced), or with
// AtLink::Replace replaced itself. An existing file's permission bits carry over to the
// new one. Creates the parent folder first. Throws FileError; the old file is then
// untouched and no temporary file stays behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                       AtLink at_link = AtLink::WriteThrough);

// Removes the temporary files that an interrupted write_file_atomic of `path` left beside
// it (our own name pattern only, regular files only). The caller holds the file's lock, so
// no save of this or another process is under way.
void remove_interrupted_saves(const std::filesystem::path& path);

// Copies `path` to "<path>.unreadable-<UTC time>" (with "-2", "-3"... when taken) and
// returns the copy's path. Throws FileError.
std::filesystem::path copy_aside(const std::filesystem::path& path);

}  // namespace stemcard::safe_file
