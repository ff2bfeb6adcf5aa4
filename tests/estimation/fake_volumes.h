#pragma once
// A mount list and free-space figures chosen by the test.
#include <map>
#include <string>
#include <vector>

#include "staging/volumes.h"

namespace stemcard::testing {

class FakeVolumes : public VolumeSource {
 public:
  std::vector<MountedVolume> volumes;
  // Free bytes by mount point; a path gets the figure of its containing volume.
  std::map<std::string, std::uint64_t> free_by_mount;
  std::vector<std::string> queried;

  std::vector<MountedVolume> list_mounted_volumes() override { return volumes; }
  FreeSpace free_space(const std::filesystem::path& path) override {
    queried.push_back(path.string());
    auto v = containing_volume(path, volumes);
    if (!v || !free_by_mount.count(v->mount_point)) return {std::nullopt, "statvfs failed for " + path.string()};
    return {free_by_mount[v->mount_point], {}};
  }
};

}  // namespace stemcard::testing
