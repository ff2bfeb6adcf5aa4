#pragma once
// The verified copy used for staging card files into scratch space and finished files
// onto their destination.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace stemcard {

struct CopyError {
  enum class Kind { OutOfSpace, DestinationUnavailable, VerificationFailed, Cancelled, Io };
  Kind kind = Kind::Io;
  std::uint64_t expected = 0;  // VerificationFailed: the source's size
  std::uint64_t got = 0;       // VerificationFailed: bytes copied, or found intact before a mismatch
  int os_error = 0;            // Io: errno

  // "destination is out of space", "destination became unavailable",
  // "copy verification failed: expected {} bytes, got {}", "cancelled", "I/O error: {}".
  std::string text() const;
};

// ENOSPC → OutOfSpace; ENOENT, ENODEV, ENXIO (the destination or its device is gone)
// → DestinationUnavailable; anything else → Io.
CopyError classify_copy_error(int err);

// Called after every chunk with the bytes of this file copied so far.
using CopyProgress = std::function<void(std::uint64_t copied)>;

// Copy size of one chunk: progress and the stop flag are handled once per chunk.
inline constexpr std::size_t kCopyChunkBytes = 256 * 1024;

// How far a successful copy is forced. ToDisk: the data and the folder entry are on the
// disk before success (every copy the user keeps: tracks to the output folder, a session
// to the card). CacheOnly: the copy is complete in the system's cache and read back from
// it, but not forced; for scratch copies on this computer's own fast disk, which a crash
// throws away anyway and whose forcing would only cost the wait for the disk.
enum class CopySync { ToDisk, CacheOnly };

// Copies `source` to `destination` (creating missing parent folders, replacing an
// existing file), calling `progress` after every chunk and giving Cancelled after the
// chunk in flight once `stop` is set (also before the first read). Succeeds only when
// the copy has the source's size, every chunk read back from the destination equals
// what was read from the source, the copy is still the file at its name, and (ToDisk)
// its data and folder entry are on disk. A partial destination stays on failure:
// removing it is the caller's business.
std::optional<CopyError> copy_file_verified(const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const CopyProgress& progress, const std::atomic<bool>& stop,
                                            CopySync sync = CopySync::ToDisk);

// Test seam: the write of each chunk to the destination. Returns 0 or errno.
namespace copy_hooks {
using WriteFn = std::function<int(int fd, const char* buf, std::size_t len)>;
void set_write(WriteFn fn);  // an empty function restores the real write
int write(int fd, const char* buf, std::size_t len);
}  // namespace copy_hooks

// Forces the folder holding `path` to disk; failures are ignored.
void fsync_parent_dir(const std::filesystem::path& path);

// Renames `from` to `to`; across file systems copies (with the source's permission
// bits) and removes the source. Returns the error text, or none on success:
// "Failed to copy temp file to {}: {} (rename: {})", "Failed to remove temp file {} after copy: {}".
std::optional<std::string> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace stemcard
