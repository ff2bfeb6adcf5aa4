/*
 * Tests the volume helpers against hand-built mount tables: which mount holds a path, how a path's
 * volume is classified, whether two paths share a volume, which file-system types count as network
 * ones, and how a mountinfo text becomes a volume list. Only the last test reads the real system's
 * mounts.
 */
#include <gtest/gtest.h>

#include "staging/volumes.h"

namespace stemcard {
namespace {

// The second flag marks a removable volume and the third a network one, as ClassifyVolume bears
// out; "/mnt/share" appears twice, network entry first, so the tie rule can be checked.
std::vector<MountedVolume> sample() {
  return {{"/", false, false},
          {"/media/u/CARD", true, false},
          {"/run/media/u/STICK", true, false},
          {"/mnt/share", false, true},
          {"/mnt/share", false, false}};
}

// "/media/u/CARD2" and "/media/u/CARDS/x" fall back to "/" because a mount point must match whole
// path components, not just leading characters; trailing and doubled slashes still match; relative
// and empty paths match nothing.
TEST(ContainingVolume, LongestWholeComponentPrefixFirstOnTie) {
  auto v = sample();
  struct Case {
    const char* path;
    const char* mount;  // nullptr: none
  } cases[] = {
      {"/media/u/CARD/REC", "/media/u/CARD"}, {"/media/u/CARD", "/media/u/CARD"}, {"/media/u/CARD/", "/media/u/CARD"},
      {"/media/u//CARD//x", "/media/u/CARD"}, {"/media/u/CARD2", "/"},            {"/media/u/CARDS/x", "/"},
      {"/run/user/1000/x", "/"},              {"/mnt/share/a", "/mnt/share"},     {"relative/path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = containing_volume(c.path, v);
    // A null mount in a case means no volume may be returned at all.
    if (!c.mount) {
      EXPECT_FALSE(got.has_value()) << c.path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(got->mount_point, c.mount) << c.path;
    }
  }
  // First on a tie: the network entry listed first wins.
  EXPECT_TRUE(containing_volume("/mnt/share/a", v)->network);
}

// "/both" is removable and network at once and classifies as Removable, so removable is checked
// first.
TEST(ClassifyVolume, RemovableThenNetworkThenLocal) {
  std::vector<MountedVolume> v{{"/", false, false}, {"/media/card", true, false}, {"/net", false, true},
                               {"/both", true, true}};
  EXPECT_EQ(classify_volume("/home/u", v), VolumeKind::LocalFast);
  EXPECT_EQ(classify_volume("/media/card/x", v), VolumeKind::Removable);
  EXPECT_EQ(classify_volume("/net/x", v), VolumeKind::Network);
  EXPECT_EQ(classify_volume("/both/x", v), VolumeKind::Removable);
  EXPECT_EQ(classify_volume("rel", v), VolumeKind::Unknown);
  // With no volumes known the kind is Unknown, and the next line shows an Unknown folder counts as
  // slow.
  EXPECT_EQ(classify_volume("/home/u", {}), VolumeKind::Unknown);
  EXPECT_TRUE(is_slow_folder("/home/u", {}));
  EXPECT_STREQ(volume_kind_name(VolumeKind::LocalFast), "LocalFast");
}

// "/home/out" and "/tmp" share the "/" mount so they match; a relative path or an empty table
// never matches.
TEST(SameVolume, OnlyWhenBothHeldByTheSameMountPoint) {
  std::vector<MountedVolume> v{{"/", false, false}, {"/media/card", true, false}};
  EXPECT_TRUE(same_volume("/home/out", "/tmp", v));
  EXPECT_FALSE(same_volume("/home/out", "/media/card/x", v));
  EXPECT_TRUE(same_volume("/media/card/a", "/media/card//b", v));
  EXPECT_FALSE(same_volume("/home", "rel", v));
  EXPECT_FALSE(same_volume("/home", "/tmp", {}));
}

// "CIFS" passes, so the type is lower-cased before the substring test; "fuseblk" fails despite its
// fuse prefix.
TEST(NetworkFsType, SubstringOfTheLowerCasedType) {
  for (const char* t : {"nfs", "smb3", "fuse.sshfs", "fuse.gvfsd-fuse", "9p", "CIFS", "davfs-webdav", "curlftpfs"})
    EXPECT_TRUE(is_network_fs_type(t)) << t;
  for (const char* t : {"ext4", "btrfs", "vfat", "exfat", "xfs", "fuseblk"}) EXPECT_FALSE(is_network_fs_type(t)) << t;
}

TEST(ParseMountinfo, LeavesOutPseudoAndExcludedMountsAndMarksUsbAndNetwork) {
  const std::string info =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:21 / /proc rw - proc proc rw\n"
      "24 22 0:22 / /sys rw - sysfs sysfs rw\n"
      "25 22 0:23 / /tmp rw - tmpfs tmpfs rw\n"
      "26 22 0:24 / /run/user/1000 rw - fuse.portal portal rw\n"
      "27 22 8:17 / /run/media/u/MY\\040CARD rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
      "28 22 8:33 / /media/u/DISK rw - exfat /dev/sdc1 rw\n"
      "29 22 0:50 / /mnt/nas rw - nfs4 server:/export rw\n"
      "30 22 0:51 / /mnt/ssh rw - fuse.sshfs u@host: rw\n"
      "31 22 0:52 / /sysroot rw - ext4 /dev/sda2 rw\n"
      "32 22 0:53 / /var/lib/rpc rw - ext4 sunrpc rw\n"
      "33 22 0:54 / /mnt/smb rw - smb3 //srv/share rw\n"
      "garbage line\n";
  // Only "/dev/sdb1" is named as a removable device, so removability comes from this list, not
  // from the mount path.
  auto v = parse_mountinfo(info, {"/dev/sdb1"});
  // The vfat mount's "\040" is decoded to a space, and that mount is removable because its source
  // is /dev/sdb1; "/media/u/DISK" stays non-removable since /dev/sdc1 is not listed; /proc, /sys,
  // /tmp, /run/user/1000, /mnt/nas, /sysroot, /var/lib/rpc and the garbage line are all absent.
  std::vector<MountedVolume> expected{{"/", false, false},
                                      {"/run/media/u/MY CARD", true, false},
                                      {"/media/u/DISK", false, false},
                                      {"/mnt/ssh", false, true},
                                      {"/mnt/smb", false, true}};
  EXPECT_EQ(v, expected);
}

// Runs against this machine's own mount table, so it asserts only that some volume holds /usr.
TEST(SystemVolumes, ListsTheRootFileSystem) {
  auto v = list_mounted_volumes();
  // Containers may mount "/" as overlay; whatever it is, some volume holds /usr.
  EXPECT_TRUE(containing_volume("/usr", v).has_value());
}

}  // namespace
}  // namespace stemcard
