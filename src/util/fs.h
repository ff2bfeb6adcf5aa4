#pragma once
// The file-system toolkit every subsystem uses: descriptors that close themselves, whole
// reads and writes, folder chains, tree removal that never follows links, file sizes.
// Failures come back as errno values (0 for success) so each caller words them its own way.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace stemcard::files {

// Owns one open descriptor and closes it when it goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes now: 0 or the errno (a deferred write error can show up only here).
  int close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried when interrupted. An empty UniqueFd leaves errno set.
UniqueFd open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// A file opened for reading only because it is a regular file.
struct RegularFile {
  UniqueFd fd;        // empty on failure
  struct stat st {};  // the open file's status
  // errno of the failed open or fstat, EISDIR for a folder; 0 with an empty fd for any
  // other kind of file (FIFO, device, socket), which is never read.
  int error = 0;
};
// Opens `path` read-only with O_NONBLOCK (a FIFO would otherwise hold open(2) until a
// writer comes) and keeps it only when fstat says regular file. `flags` adds to O_RDONLY,
// e.g. O_NOFOLLOW.
RegularFile open_regular(const std::filesystem::path& path, int flags = 0);

// The whole content of a regular file of at most `limit` bytes, opened as open_regular
// does; none when it cannot be opened or read, is no regular file, or holds more.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit, int flags = 0);

// How much of a read arrived: `got` bytes, and the errno of a failed call (0 when the
// file simply ended first).
struct ReadResult {
  std::size_t got = 0;
  int error = 0;
  bool complete(std::size_t wanted) const { return error == 0 && got == wanted; }
};

// Reads until `n` bytes came or the file ends, retrying interrupted and short reads.
ReadResult read_exact(int fd, void* out, std::size_t n);
// The same at `offset`, leaving the descriptor's own position alone.
ReadResult read_exact_at(int fd, std::uint64_t offset, void* out, std::size_t n);

// Writes all `n` bytes, retrying interrupted and short writes. 0 or the errno of the
// failing call; EIO when the system accepts nothing without saying why.
int write_all(int fd, const void* data, std::size_t n);

// Creates `dir` and every missing ancestor with `mode` (less the umask); an existing folder
// is fine. 0 or the errno the system gives for the failing folder: EEXIST where a file
// stands in its place, ENOTDIR where one stands above it.
int make_dirs(const std::filesystem::path& dir, mode_t mode = 0777);

// Removes `path` and everything below it without ever following a symlink (a link is
// removed as a link). 0 or the errno of the first failure; a missing path is 0.
int remove_tree(const std::filesystem::path& path);

// The size of a regular file (links followed); none when it cannot be read.
std::optional<std::uint64_t> file_size(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing stands at `to`: 0, EEXIST when something does,
// or the errno. Where the file system lacks an atomic way (neither RENAME_NOREPLACE nor hard
// links, as on FAT drives), the check and the rename are two steps. After a hard link
// whose old name cannot be removed, the file is at `to` (0) and `from` stays as well.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The count-th use of a track name: "{base}.wav" for the first, then "{base}-02.wav",
// "{base}-03.wav", … (two digits at least).
std::string numbered_wav_name(const std::string& base, std::size_t count);

// Where a move that never replaces a file ended: the file name it took, or the errno.
struct NoReplaceMove {
  int error = 0;
  std::string name;
};

// Moves `from` into `dir` as `name` (a "….wav" name) or, when something stands there, as the
// first free numbered_wav_name of `base` (by default `name` less its ".wav") from count 2 on
// that `reserved` (names other tracks are about to take) does not hold; rename_noreplace
// throughout, so nothing is ever replaced. EEXIST once every count up to 999 is taken.
NoReplaceMove move_to_free_wav_name(const std::filesystem::path& from, const std::filesystem::path& dir,
                                    const std::string& name, const std::set<std::string>& reserved,
                                    const std::optional<std::string>& base = std::nullopt);

}  // namespace stemcard::files
