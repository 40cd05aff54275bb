// Where the accelerator's cache may live: a table of paths judged against a
// scripted mount table and scripted links, then the host's own probe on
// links made in a temp directory.
#include "services/acceleration/cache_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace bk::acceleration {
namespace {

using bk::testing::TempDir;

// An OpenWrt-like host: the root overlay, a USB disk at /mnt/sda1, /opt on
// a disk, a RAM disk at /mnt/ram; a few links.
CacheProbe ScriptedProbe(std::map<std::string, std::string> links = {}) {
  links.insert({{"/mnt/sda1/etc-link", "/etc"},
                {"/mnt/sda1/tmp-link", "/tmp/x"},
                {"/mnt/sda1/ram-link", "/mnt/ram/c"},
                {"/mnt/sda1/bk-link", "/mnt/sda1/berth-keeper"},
                {"/mnt/sda1/ok-link", "/opt/cache"}});
  std::vector<Mount> mounts = {{"/", "overlay"},      {"/mnt/sda1", "ext4"}, {"/opt", "f2fs"},
                               {"/mnt/ram", "tmpfs"}, {"/mnt/rd", "ramfs"},  {"/mnt/sda1/dev", "devtmpfs"}};
  CacheProbe p;
  p.Resolve = [links](const std::string& path) {
    for (const auto& [from, to] : links) {
      if (path == from || path.starts_with(from + "/")) return paths::Clean(to + path.substr(from.size()));
    }
    return path;
  };
  p.MountOf = [mounts](const std::string& path) -> std::optional<Mount> {
    std::optional<Mount> best;
    for (const auto& m : mounts) {
      bool in = m.Point == "/" || path == m.Point || path.starts_with(m.Point + "/");
      if (in && (!best || m.Point.size() > best->Point.size())) best = m;
    }
    return best;
  };
  return p;
}

const std::vector<OwnedDir> kOwned = {{"/mnt/sda1/berth-keeper", "the manager's data directory"},
                                      {"/var/lib/docker", "the Docker data-root"},
                                      {"/mnt/sda1/docker", "the Docker data-root"}};

TEST(CachePathTest, Table) {
  struct Case {
    std::string path;
    std::string refusal;  // "" when the path may hold the cache
  };
  const std::string kSys = " is refused: it is inside a system directory";
  std::vector<Case> cases = {
      // Fine: on a persistent mounted disk, apart from the owned directories.
      {"/mnt/sda1/ulvane", ""},
      {" /mnt/sda1/ulvane/ ", ""},
      {"/mnt/sda1/new/deeper/cache", ""},
      {"/opt/cache", ""},
      {"/mnt/sda1/ok-link", ""},
      {"/mnt/sda1/docker-cache", ""},  // beside the data-root, not in it
      // Not absolute, or holding control characters.
      {"mnt/relative", "The cache path must be absolute"},
      {"cache", "The cache path must be absolute"},
      {"./mnt/sda1", "The cache path must be absolute"},
      {"", "The cache path must be absolute"},
      {"/mnt/sda1\n/x", "The cache path holds control characters"},
      {"/mnt/sda1/\x7f", "The cache path holds control characters"},
      {"/" + std::string(5000, 'a'), "The cache path is too long"},
      // System places, judged on the path with "." and ".." resolved.
      {"/etc", "The cache path /etc" + kSys + " (/etc)"},
      {"/root", "The cache path /root" + kSys + " (/root)"},
      {"/usr", "The cache path /usr" + kSys + " (/usr)"},
      {"/usr/share/cache", "The cache path /usr/share/cache" + kSys + " (/usr)"},
      {"/www", "The cache path /www" + kSys + " (/www)"},
      {"/proc/x", "The cache path /proc/x" + kSys + " (/proc)"},
      {"/rom/x", "The cache path /rom/x" + kSys + " (/rom)"},
      {"/sys/kernel", "The cache path /sys/kernel" + kSys + " (/sys)"},
      {"/dev/shm/cache",
       "The cache path /dev/shm/cache is refused: it is in a runtime directory held in memory (/dev/shm)"},
      {"/run/ulvane", "The cache path /run/ulvane is refused: it is in a runtime directory held in memory (/run)"},
      {"/var/run/x", "The cache path /var/run/x is refused: it is in a runtime directory held in memory (/var/run)"},
      {"/tmp", "The cache path /tmp is refused: it is in a temporary directory, which is emptied (/tmp)"},
      {" /tmp/cache ", "The cache path /tmp/cache is refused: it is in a temporary directory, which is emptied (/tmp)"},
      {"/var/tmp/c", "The cache path /var/tmp/c is refused: it is in a temporary directory, which is emptied (/var/tmp)"},
      {"/mnt/../tmp/x", "The cache path /tmp/x is refused: it is in a temporary directory, which is emptied (/tmp)"},
      {"//tmp/x", "The cache path /tmp/x is refused: it is in a temporary directory, which is emptied (/tmp)"},
      {"/./tmp/x", "The cache path /tmp/x is refused: it is in a temporary directory, which is emptied (/tmp)"},
      {"/overlay", "The cache path /overlay is refused: it is on the system's flash overlay (/overlay)"},
      {"/overlay/upper", "The cache path /overlay/upper is refused: it is on the system's flash overlay (/overlay)"},
      {"/", "The cache path / is refused: it is a system directory"},
      {"///", "The cache path / is refused: it is a system directory"},
      {"/var", "The cache path /var is refused: it is a system directory"},
      {"/var/lib/", "The cache path /var/lib is refused: it is a system directory"},
      {"/mnt/sda1/../../var", "The cache path /var is refused: it is a system directory"},
      {"/mnt", "The cache path /mnt is refused: it is a system directory"},
      // Links are followed.
      {"/mnt/sda1/etc-link/x", "The cache path /mnt/sda1/etc-link/x leads to /etc/x, which is refused: it is "
                               "inside a system directory (/etc)"},
      {"/mnt/sda1/tmp-link", "The cache path /mnt/sda1/tmp-link leads to /tmp/x, which is refused: it is in a "
                             "temporary directory, which is emptied (/tmp)"},
      // Overlapping an owned directory, either way round, or through a link.
      {"/var/lib/docker", "The cache path /var/lib/docker overlaps the Docker data-root (/var/lib/docker)"},
      {"/var/lib/docker/ulvane", "The cache path /var/lib/docker/ulvane overlaps the Docker data-root (/var/lib/docker)"},
      {"/mnt/sda1/docker/cache", "The cache path /mnt/sda1/docker/cache overlaps the Docker data-root (/mnt/sda1/docker)"},
      {"/mnt/sda1/berth-keeper",
       "The cache path /mnt/sda1/berth-keeper overlaps the manager's data directory (/mnt/sda1/berth-keeper)"},
      {"/mnt/sda1/berth-keeper/cache",
       "The cache path /mnt/sda1/berth-keeper/cache overlaps the manager's data directory (/mnt/sda1/berth-keeper)"},
      {"/mnt/sda1/bk-link",
       "The cache path /mnt/sda1/bk-link overlaps the manager's data directory (/mnt/sda1/berth-keeper)"},
      {"/mnt/sda1", "The cache path /mnt/sda1 overlaps the manager's data directory (/mnt/sda1/berth-keeper)"},
      // Not on a persistent mounted disk.
      {"/mnt/ram/cache", "The cache path /mnt/ram/cache is on /mnt/ram, a tmpfs filesystem that is no persistent disk"},
      {"/mnt/rd/cache", "The cache path /mnt/rd/cache is on /mnt/rd, a ramfs filesystem that is no persistent disk"},
      {"/mnt/sda1/ram-link", "The cache path /mnt/sda1/ram-link is on /mnt/ram, a tmpfs filesystem that is no "
                             "persistent disk"},
      {"/mnt/sda1/dev/x", "The cache path /mnt/sda1/dev/x is on /mnt/sda1/dev, a devtmpfs filesystem that is no "
                          "persistent disk"},
      {"/mnt/usb/cache", "The cache path /mnt/usb/cache is on the root overlay, not on a mounted disk"},
      {"/srv/cache", "The cache path /srv/cache is on the root overlay, not on a mounted disk"},
  };
  CacheProbe probe = ScriptedProbe();
  for (const auto& c : cases) EXPECT_EQ(cacheRefusal(c.path, kOwned, probe), c.refusal) << str::Quote(c.path);
}

TEST(CachePathTest, FailsClosedWhenTheMountTableCannotBeRead) {
  CacheProbe probe = ScriptedProbe();
  probe.MountOf = [](const std::string&) -> std::optional<Mount> { return std::nullopt; };
  EXPECT_EQ(cacheRefusal("/mnt/sda1/ulvane", {}, probe),
            "The mount holding the cache path /mnt/sda1/ulvane cannot be read");
}

TEST(CachePathTest, RootOnADiskIsFine) {
  CacheProbe probe = ScriptedProbe();
  probe.MountOf = [](const std::string&) -> std::optional<Mount> { return Mount{"/", "ext4"}; };
  // Names that only begin like a system directory are not one.
  for (std::string p : {"/srv/cache", "/tmpfs/x", "/etcetera", "/usrcache", "/var/lib/ulvane", "/mnt/usb"}) {
    EXPECT_EQ(cacheRefusal(p, {}, probe), "") << p;
  }
}

// The host's probe: links made here are followed, whether the target exists
// or not; the missing rest of a path is kept. (Judging where links lead is
// in the table: a temp directory is itself a refused place.)
TEST(CachePathTest, HostProbeFollowsLinks) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_symlink("/etc", dir / "etc-link");
  std::filesystem::create_symlink(dir / "data", dir / "data-link");
  CacheProbe probe = hostProbe();
  EXPECT_EQ(probe.Resolve(dir / "etc-link/cache"), "/etc/cache");
  EXPECT_EQ(probe.Resolve(dir / "data-link/new/cache"), real + "/data/new/cache");
  EXPECT_EQ(probe.Resolve(dir / "missing/../data-link"), real + "/data");

}

// The host's mount table: "/" is always a mount point, /proc is procfs.
TEST(CachePathTest, HostProbeReadsTheMountTable) {
  CacheProbe probe = hostProbe();
  auto root = probe.MountOf("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Point, "/");
  auto proc = probe.MountOf("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->Point, "/proc");
  EXPECT_EQ(proc->Type, "proc");
}

}  // namespace
}  // namespace bk::acceleration
