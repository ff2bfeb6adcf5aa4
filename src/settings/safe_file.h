#pragma once
// File primitives of the two stores: whole-file reads, crash-safe replacement, and
// keeping a copy of a file that cannot be read before anything replaces it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace stemcard::safe_file {

// what() is the system's text in the form "{text} (os error {n})".
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ReadResult {
  enum class Status { Ok, Missing, Failed } status = Status::Missing;
  std::string bytes;  // Ok only
  int error = 0;      // errno for Failed
};
// The whole file; Missing for ENOENT and ENOTDIR (no such file can exist there).
ReadResult read_file(const std::filesystem::path& path);

// mkdir -p with mode 0777 less the umask; an existing folder is fine.
void create_dir_all(const std::filesystem::path& dir);

// Writes `contents` to a new file beside `path` (mode 0666 less the umask), syncs it and
// renames it over `path`, so readers see the old file or the new one, never a mix.
// A symbolic link at `path` is written through: its target is replaced. An existing
// file's permission bits carry over to the new one.
// Creates the parent folder first. Throws FileError; the old file is then untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// Copies `path` to "<path>.unreadable-<UTC time>" (with "-2", "-3"... when taken) and
// returns the copy's path. Throws FileError.
std::filesystem::path copy_aside(const std::filesystem::path& path);

}  // namespace stemcard::safe_file
