#pragma once
// Mounted file systems and the class of storage that holds a folder. Slow storage
// (a card in a USB reader, a network share) is staged; local disks are not.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace stemcard {

struct MountedVolume {
  std::string mount_point;  // absolute
  bool removable = false;   // the disk is attached through USB
  bool network = false;     // its file-system type names a network file system

  bool operator==(const MountedVolume&) const = default;
};

enum class VolumeKind { LocalFast, Removable, Network, Unknown };

// "LocalFast", "Removable", "Network", "Unknown" (the texts written into log lines).
const char* volume_kind_name(VolumeKind kind);

// Free bytes of the file system holding a path, or the failure text.
struct FreeSpace {
  std::optional<std::uint64_t> bytes;
  std::string error;  // "statvfs failed for {}" when bytes is empty
};

// The system's view of storage. The program uses system_volume_source(); tests
// replace it with their own mount list and free-space figures.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  // A fresh list on every call, in the platform's order; never fails.
  virtual std::vector<MountedVolume> list_mounted_volumes() = 0;
  // Free bytes (available to unprivileged users) of the file system holding `path`,
  // measured on its nearest existing ancestor when it does not exist yet.
  virtual FreeSpace free_space(const std::filesystem::path& path) = 0;
};

// Reads /proc/self/mountinfo, /dev/disk/by-id and statvfs.
VolumeSource& system_volume_source();

// The real mount list (see system_volume_source()).
std::vector<MountedVolume> list_mounted_volumes();

// Parses the text of /proc/self/mountinfo into volumes, leaving out pseudo and
// excluded file systems. `usb_devices` are the canonical device paths that
// /dev/disk/by-id/usb-* links point at.
std::vector<MountedVolume> parse_mountinfo(const std::string& mountinfo,
                                           const std::vector<std::string>& usb_devices);

// Whether a file-system type names a network file system (substring test, ASCII-lowered).
bool is_network_fs_type(const std::string& fs_type);

// The volume whose mount point is the longest whole-component prefix of `path`
// (the first on a tie); none for relative paths or when no volume holds it.
std::optional<MountedVolume> containing_volume(const std::filesystem::path& path,
                                               const std::vector<MountedVolume>& volumes);

// Unknown when nothing holds the path, else Removable, Network, LocalFast in that order.
VolumeKind classify_volume(const std::filesystem::path& path, const std::vector<MountedVolume>& volumes);

// Slow = anything but LocalFast.
bool is_slow_folder(const std::filesystem::path& path, const std::vector<MountedVolume>& volumes);

// True only when both paths have a containing volume and their mount points are equal.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b,
                 const std::vector<MountedVolume>& volumes);

// statvfs of the nearest existing ancestor: f_bavail * f_frsize, or "statvfs failed for {}".
FreeSpace query_free_space(const std::filesystem::path& path);

// The temporary folder: TMPDIR when set and non-empty, else /tmp. Read at the edges
// (commands, job start, start-up) and passed down.
std::filesystem::path default_temp_folder();

}  // namespace stemcard
