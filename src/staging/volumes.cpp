/*
 * Turns the kernel's mount table into MountedVolume records and answers questions about a folder
 * against such a list. parse_mountinfo drops pseudo and excluded file systems. It marks a volume
 * removable when its source device resolves to a target of a /dev/disk/by-id/usb-* link, and
 * network when its type names a network file system. containing_volume picks the mount point
 * sharing the most leading path components with the folder, and classify_volume, is_slow_folder
 * and same_volume all build on it.
 */
#include "staging/volumes.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "util/json.h"

namespace stemcard {
namespace fs = std::filesystem;

const char* volume_kind_name(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::LocalFast: return "LocalFast";
    case VolumeKind::Removable: return "Removable";
    case VolumeKind::Network: return "Network";
    case VolumeKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

bool is_network_fs_type(const std::string& fs_type) {
  // Lowering is ASCII only and works on a copy; "NFS4" becomes "nfs4" and then matches "nfs".
  std::string t = lossy_utf8(fs_type);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 13> kNames = {
      "nfs", "smb", "smbfs", "cifs", "afp", "afpfs", "webdav", "ftp", "sshfs", "fuse.sshfs", "9p", "ncpfs", "gvfs"};
  // A substring test, not equality, so "fuse.sshfs" also matches through "sshfs" and any type
  // containing "ftp" counts as network.
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return t.find(n) != std::string::npos; });
}

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // Only a backslash followed by three octal digits is decoded; any other backslash is copied as
    // it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // Example: "\040" gives 0*64 + 4*8 + 0 = 32, a space, so "/media/My\040Card" becomes
      // "/media/My Card".
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Exact, case-sensitive matches. Because nfs, nfs4 and cifs are listed here, mounts of those types
// never reach is_network_fs_type in parse_mountinfo.
bool excluded_fs_type(std::string_view t) {
  static constexpr std::array<std::string_view, 18> kTypes = {
      "proc",   "sysfs",   "tmpfs",   "devtmpfs", "cgroup", "cgroup2", "pstore",    "squashfs", "rpc_pipefs",
      "iso9660", "rootfs", "devpts", "mqueue",   "autofs", "hugetlbfs", "nfs",      "nfs4",     "cifs"};
  return std::find(kTypes.begin(), kTypes.end(), t) != kTypes.end();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Plain text prefixes rather than path components: "/sysroot" is dropped as well, while media
// mounted under "/run/media" stay.
bool excluded_mount_point(std::string_view mp) {
  if (starts_with(mp, "/sys") || starts_with(mp, "/proc")) return true;
  return starts_with(mp, "/run") && !starts_with(mp, "/run/media");
}

std::string canonical_or_same(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  // On any error the path is returned unchanged, so the comparison still runs against the raw
  // text.
  return ec ? p : c.string();
}

std::vector<std::string> usb_device_targets() {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing or unreadable /dev/disk/by-id ends the loop with an empty list, and parse_mountinfo
  // then skips the USB test entirely.
  for (fs::directory_iterator it("/dev/disk/by-id", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!starts_with(name, "usb-")) continue;
    std::error_code ec2;
    fs::path target = fs::canonical(it->path(), ec2);
    if (!ec2) out.push_back(target.string());
  }
  return out;
}

// Path components with repeated and trailing separators ignored; "/" is one component.
std::vector<std::string> components(const fs::path& p) {
  // Example: "/mnt//card/" yields "/", "mnt", "card"; path iteration collapses repeated separators
  // and yields an empty element for the trailing one.
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty()) continue;  // trailing separator
    out.push_back(std::move(s));
  }
  return out;
}

// Whole names are compared, so {"/","mnt","card"} is not a prefix of {"/","mnt","cardreader"}.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& whole) {
  if (prefix.size() > whole.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), whole.begin());
}

class SystemVolumeSource final : public VolumeSource {
 public:
  std::vector<MountedVolume> list_mounted_volumes() override {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    // The USB device list is rebuilt on every call, so a newly plugged reader shows up on the next
    // listing.
    return parse_mountinfo(ss.str(), usb_device_targets());
  }
  FreeSpace free_space(const fs::path& path) override { return query_free_space(path); }
};

}  // namespace

std::vector<MountedVolume> parse_mountinfo(const std::string& mountinfo, const std::vector<std::string>& usb_devices) {
  std::vector<MountedVolume> out;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::vector<std::string_view> f;
    std::string_view rest(line);
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    if (f.size() < 7) continue;
    // Optional fields start at index 6 and end at the lone "-". Example: "36 35 98:0 /mnt1 /mnt2
    // rw,noatime master:1 - ext3 /dev/root rw" puts the dash at 7, "ext3" at 8 and "/dev/root" at
    // 9.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    std::string mount_point = unescape_mount_field(f[4]);
    std::string fs_type = unescape_mount_field(f[dash + 1]);
    std::string device = unescape_mount_field(f[dash + 2]);
    if (excluded_fs_type(fs_type) || excluded_mount_point(mount_point) || starts_with(device, "sunrpc")) continue;
    MountedVolume v;
    v.mount_point = mount_point;
    // Only absolute sources can be device nodes; canonicalising resolves links such as
    // /dev/disk/by-uuid entries so they compare with the canonical by-id targets.
    if (!usb_devices.empty() && starts_with(device, "/")) {
      std::string dev = canonical_or_same(device);
      v.removable = std::find(usb_devices.begin(), usb_devices.end(), dev) != usb_devices.end();
    }
    v.network = is_network_fs_type(fs_type);
    out.push_back(std::move(v));
  }
  return out;
}

VolumeSource& system_volume_source() {
  static SystemVolumeSource source;
  return source;
}

std::vector<MountedVolume> list_mounted_volumes() { return system_volume_source().list_mounted_volumes(); }

std::optional<MountedVolume> containing_volume(const fs::path& path, const std::vector<MountedVolume>& volumes) {
  if (!path.is_absolute()) return std::nullopt;
  auto pc = components(path);
  const MountedVolume* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& v : volumes) {
    auto mc = components(fs::path(v.mount_point));
    if (mc.empty() || !is_prefix(mc, pc)) continue;
    // Only a strictly longer match wins, so on a tie the earlier volume is kept. Example: for
    // "/mnt/card/a.wav", "/" (1 component) loses to "/mnt/card" (3).
    if (best == nullptr || mc.size() > best_len) {
      best = &v;
      best_len = mc.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

VolumeKind classify_volume(const fs::path& path, const std::vector<MountedVolume>& volumes) {
  auto v = containing_volume(path, volumes);
  if (!v) return VolumeKind::Unknown;
  // Removable is tested first, so a volume flagged as both reports Removable.
  if (v->removable) return VolumeKind::Removable;
  if (v->network) return VolumeKind::Network;
  return VolumeKind::LocalFast;
}

bool is_slow_folder(const fs::path& path, const std::vector<MountedVolume>& volumes) {
  return classify_volume(path, volumes) != VolumeKind::LocalFast;
}

bool same_volume(const fs::path& a, const fs::path& b, const std::vector<MountedVolume>& volumes) {
  auto va = containing_volume(a, volumes);
  auto vb = containing_volume(b, volumes);
  if (!va || !vb) return false;
  // Comparing components treats "/mnt/x" and "/mnt/x/" as the same mount point.
  return components(fs::path(va->mount_point)) == components(fs::path(vb->mount_point));
}

FreeSpace query_free_space(const fs::path& path) {
  fs::path p = path;
  // Climbs parents until one exists, so a folder not yet created is measured on the file system
  // that will hold it. The climb stops at the root, or when a relative path's parent becomes
  // empty.
  for (;;) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) break;
    p = parent;
  }
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return {std::nullopt, fmt::format("statvfs failed for {}", lossy_utf8(p.string()))};
  // Both factors are widened before multiplying. Example: 1,000,000 available blocks of 4096 bytes
  // give 4,096,000,000 bytes.
  return {static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize), {}};
}

fs::path default_temp_folder() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return fs::path(t);
  return fs::path("/tmp");
}

}  // namespace stemcard
