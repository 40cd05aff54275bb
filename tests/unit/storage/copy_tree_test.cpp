// The data copy on a tree shaped like a real data-root: every entry type
// (overlay whiteouts among the devices), owners, full modes, nanosecond
// times, extended attributes, hard-link groups and a large sparse file,
// compared entry by entry with the source. Owners, devices and trusted.*
// attributes need root (as the migration does); without it those parts are
// left out of the tree, and attributes the file system refuses likewise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "services/storage/copy.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using testing::WriteText;
namespace fs = testing::fs;

constexpr off_t kSparseSize = off_t{256} << 20;

// What a copy must keep of one entry.
struct Entry {
  mode_t mode = 0;  // type and all twelve bits
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  off_t size = 0;
  timespec atime{}, mtime{};
  std::string content;  // file contents (small files) or link text
  std::map<std::string, std::string> xattrs;
  ino_t ino = 0;  // only to group names of one inode

  bool operator==(const Entry& o) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return mode == o.mode && uid == o.uid && gid == o.gid && rdev == o.rdev && size == o.size &&
           same(atime, o.atime) && same(mtime, o.mtime) && content == o.content && xattrs == o.xattrs;
  }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  os << "mode=" << std::oct << e.mode << std::dec << " owner=" << e.uid << ":" << e.gid << " rdev="
     << major(e.rdev) << "/" << minor(e.rdev) << " size=" << e.size << " atime=" << e.atime.tv_sec << "."
     << e.atime.tv_nsec << " mtime=" << e.mtime.tv_sec << "." << e.mtime.tv_nsec << " content=" << e.content.size()
     << "B xattrs={";
  for (auto& [k, v] : e.xattrs) os << k << "=" << v.size() << "B ";
  return os << "}";
}

std::map<std::string, std::string> Xattrs(const std::string& path) {
  std::map<std::string, std::string> out;
  std::vector<char> names(65536);
  ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
  for (ssize_t i = 0; i < n;) {
    std::string name = names.data() + i;
    i += static_cast<ssize_t>(name.size()) + 1;
    std::vector<char> value(65536);
    ssize_t m = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (m >= 0) out[name] = std::string(value.data(), static_cast<size_t>(m));
  }
  return out;
}

// The contents of a file, read without moving its access time.
std::string ReadQuietly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // not the owner, nor root
  EXPECT_GE(fd, 0) << path;
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Every entry below root/rel, relative to root, listed without moving the
// directories' access times.
std::vector<std::string> Names(const std::string& root, const std::string& rel) {
  std::vector<std::string> out;
  int fd = ::open((root + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
  if (fd < 0) fd = ::open((root + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = ::fdopendir(fd);
  EXPECT_NE(d, nullptr) << rel;
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(rel == "." ? name : rel + "/" + name);
  }
  ::closedir(d);
  for (const auto& sub : names) {
    out.push_back(sub);
    struct stat st{};
    if (::lstat((root + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (auto& more : Names(root, sub)) out.push_back(std::move(more));
    }
  }
  return out;
}

// Every entry under root (root itself as "."), by relative path.
std::map<std::string, Entry> Snapshot(const std::string& root) {
  std::map<std::string, Entry> out;
  auto add = [&](const std::string& rel) {
    const std::string p = root + "/" + rel;
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    Entry e{.mode = st.st_mode, .uid = st.st_uid, .gid = st.st_gid, .rdev = st.st_rdev, .size = st.st_size,
            .atime = st.st_atim, .mtime = st.st_mtim, .xattrs = Xattrs(p), .ino = st.st_ino};
    if (S_ISLNK(st.st_mode)) {
      // Reading a link's text moves its access time: put it back.
      e.content = fs::read_symlink(p).string();
      timespec ts[2] = {st.st_atim, st.st_mtim};
      EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) e.content = ReadQuietly(p);
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) e.rdev = 0;
    if (S_ISDIR(st.st_mode)) e.size = 0;  // a directory's size is the file system's business
    out[rel] = e;
  };
  add(".");
  for (const auto& rel : Names(root, ".")) add(rel);
  return out;
}

// The names of every inode with more than one name, as sets.
std::set<std::set<std::string>> LinkGroups(const std::map<std::string, Entry>& snap) {
  std::map<ino_t, std::set<std::string>> by;
  for (auto& [rel, e] : snap) {
    if (!S_ISDIR(e.mode)) by[e.ino].insert(rel);
  }
  std::set<std::set<std::string>> out;
  for (auto& [ino, names] : by) {
    if (names.size() > 1) out.insert(names);
  }
  return out;
}

class CopyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::geteuid() == 0;
    ::umask(022);
    user_xattrs_ = Probe("user.bk-probe");
    trusted_xattrs_ = root_ && Probe("trusted.bk-probe");
    Build();
  }

  // Whether the temp directory's file system takes this attribute on a file.
  bool Probe(const std::string& name) {
    const std::string p = dir_ / "probe";
    WriteText(p, "");
    bool ok = ::setxattr(p.c_str(), name.c_str(), "1", 1, 0) == 0;
    ::unlink(p.c_str());
    return ok;
  }

  void Xattr(const std::string& rel, const std::string& name, const std::string& value, bool wanted) {
    if (!wanted) return;
    const std::string p = src() + "/" + rel;
    ASSERT_EQ(::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << name << " on " << p << ": " << std::strerror(errno);
  }
  void Own(const std::string& rel, uid_t uid, gid_t gid) {
    if (!root_) return;
    ASSERT_EQ(::lchown((src() + "/" + rel).c_str(), uid, gid), 0) << rel;
  }
  void Mode(const std::string& rel, mode_t mode) { ASSERT_EQ(::chmod((src() + "/" + rel).c_str(), mode), 0) << rel; }
  void Node(const std::string& rel, mode_t mode, dev_t dev) {
    ASSERT_EQ(::mknod((src() + "/" + rel).c_str(), mode, dev), 0) << rel << ": " << std::strerror(errno);
  }

  void Build() {
    const std::string s = src();
    fs::create_directories(s + "/image/overlay2/l1/diff/bin");
    fs::create_directories(s + "/image/overlay2/l2/diff/etc/app");
    fs::create_directories(s + "/volumes/db/_data");
    fs::create_directories(s + "/run");
    fs::create_directories(s + "/tmp");
    fs::create_directories(s + "/links/a");
    fs::create_directories(s + "/links/b");
    WriteText(s + "/image/overlay2/l1/diff/bin/busybox", "\x7f" "ELF busybox");
    WriteText(s + "/image/overlay2/l1/diff/bin/su", "su");
    Mode("image/overlay2/l1/diff/bin/su", 04755);
    WriteText(s + "/image/overlay2/l1/diff/bin/wall", "wall");
    Own("image/overlay2/l1/diff/bin/wall", 0, 5);
    Mode("image/overlay2/l1/diff/bin/wall", 02755);
    WriteText(s + "/image/overlay2/l1/diff/bin/ping", "ping");
    WriteText(s + "/image/overlay2/l2/diff/etc/app/conf", "setting=1\n");
    WriteText(s + "/volumes/db/_data/PG_VERSION", "15\n");
    WriteText(s + "/volumes/db/_data/postgresql.conf", std::string(70000, 'p'));
    Own("volumes/db/_data/PG_VERSION", 999, 999);
    Own("volumes/db/_data/postgresql.conf", 999, 999);
    Own("volumes/db/_data", 999, 999);
    Mode("volumes/db/_data/postgresql.conf", 0600);
    Mode("volumes/db/_data", 0700);
    Mode("tmp", 01777);
    fs::create_symlink("/etc/passwd", s + "/links/outside");
    Own("links/outside", 999, 998);
    fs::create_symlink("../a/one", s + "/links/b/relative");
    // A link with two names (link() does not follow it).
    ASSERT_EQ(::link((s + "/links/b/relative").c_str(), (s + "/links/relative-again").c_str()), 0);
    WriteText(s + "/links/a/one", "linked");
    ASSERT_EQ(::link((s + "/links/a/one").c_str(), (s + "/links/b/two").c_str()), 0);
    ASSERT_EQ(::link((s + "/links/a/one").c_str(), (s + "/links/b/three").c_str()), 0);
    Mode("links/a/one", 0640);
    Node("run/pipe", S_IFIFO | 0620, 0);
    Mode("run/pipe", 0620);
    MakeSocket(s + "/run/docker.sock");
    fs::create_directories(s + "/image/overlay2/l2/diff/bin");
    if (root_) {
      // A file deleted by a layer: overlay2's whiteout, a character device 0/0.
      Node("image/overlay2/l2/diff/bin/yes", S_IFCHR | 0, makedev(0, 0));
      Node("image/overlay2/l2/diff/dev-null", S_IFCHR | 0666, makedev(1, 3));
      Mode("image/overlay2/l2/diff/dev-null", 0666);
      Node("image/overlay2/l2/diff/loop9", S_IFBLK | 0660, makedev(7, 9));
      Own("image/overlay2/l2/diff/loop9", 0, 6);
    }
    // Attributes: overlay's opaque directory and a file capability (root),
    // user attributes and a POSIX ACL everywhere the file system takes them.
    Xattr("image/overlay2/l2/diff/etc", "trusted.overlay.opaque", "y", trusted_xattrs_);
    Xattr("image/overlay2/l2/diff/bin/yes", "trusted.overlay.origin", std::string("\0\xfb\x21", 3), trusted_xattrs_);
    Xattr("links/outside", "trusted.note", "on a link", trusted_xattrs_);
    // cap_net_bind_service, permitted and effective (struct vfs_cap_data, revision 2).
    const unsigned char cap[20] = {0x01, 0, 0, 0x02, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Xattr("image/overlay2/l1/diff/bin/ping", "security.capability",
          std::string(reinterpret_cast<const char*>(cap), sizeof cap), root_);
    Xattr("volumes/db/_data/PG_VERSION", "user.origin", "initdb", user_xattrs_);
    Xattr("volumes/db", "user.volume", std::string(3000, 'v'), user_xattrs_);
    // system.posix_acl_access: owner rwx, user 1000 r-x, group r--, mask r-x, other ---.
    const unsigned char acl[] = {2, 0, 0, 0,                       //
                                 0x01, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,  // user::rwx
                                 0x02, 0, 5, 0, 0xe8, 0x03, 0, 0,        // user:1000:r-x
                                 0x04, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,  // group::r--
                                 0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,  // mask::r-x
                                 0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // other::---
    const std::string acl_path = s + "/image/overlay2/l2/diff/etc/app/conf";
    acl_ = ::setxattr(acl_path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;
    // A sparse file of 256 MiB: some data at the start, the middle and the end.
    {
      int fd = ::open((s + "/volumes/db/_data/sparse.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
      ASSERT_EQ(::pwrite(fd, "middle", 6, kSparseSize / 2), 6);
      ASSERT_EQ(::pwrite(fd, "tail", 4, kSparseSize - 4), 4);
      ::close(fd);
    }
    Own("volumes/db/_data/sparse.img", 999, 999);
    // The root itself is not 0755, to show that its own bits are kept.
    Mode(".", 0711);
    // Distinct nanosecond times on everything, contents before their directory.
    std::vector<std::string> rels{"."};
    for (auto& e : fs::recursive_directory_iterator(s)) rels.push_back(e.path().lexically_relative(s).string());
    std::sort(rels.begin(), rels.end(), [](const std::string& a, const std::string& b) { return a > b; });
    long n = 0;
    for (const auto& rel : rels) {
      ++n;
      timespec ts[2] = {{1700000000 + n, 123456789 - n}, {1600000000 + n, 987654321 - n}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (s + "/" + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
  }

  void MakeSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(fd);
  }

  std::string src() const { return dir_ / "src"; }
  std::string dst() const { return dir_ / "disk/docker"; }

  testing::TempDir dir_;
  bool root_ = false, user_xattrs_ = false, trusted_xattrs_ = false, acl_ = false;
};

TEST_F(CopyTreeTest, KeepsEveryEntryAsItIs) {
  auto before = Snapshot(src());
  ASSERT_TRUE(before.contains("run/docker.sock"));
  CopyTotals last;
  ::umask(077);  // the copy's modes do not depend on the process's mask
  auto st = copyDir(src(), dst(), [&](const CopyTotals& t) { last = t; });
  ::umask(022);
  ASSERT_TRUE(st) << st.error().message;

  auto after = Snapshot(dst());
  for (auto& [rel, want] : before) {
    SCOPED_TRACE(rel);
    auto it = after.find(rel);
    ASSERT_NE(it, after.end()) << "missing in the copy";
    EXPECT_EQ(it->second, want);
  }
  for (auto& [rel, got] : after) EXPECT_TRUE(before.contains(rel)) << "only in the copy: " << rel;
  EXPECT_EQ(LinkGroups(after), LinkGroups(before));
  EXPECT_EQ(LinkGroups(after), (std::set<std::set<std::string>>{{"links/a/one", "links/b/three", "links/b/two"},
                                                                  {"links/b/relative", "links/relative-again"}}));

  // What the tree was built to hold is really there (and so was compared).
  EXPECT_TRUE(S_ISSOCK(after["run/docker.sock"].mode));
  EXPECT_EQ(after["run/pipe"].mode, S_IFIFO | 0620u);
  EXPECT_EQ(after["image/overlay2/l1/diff/bin/su"].mode, S_IFREG | 04755u);
  EXPECT_EQ(after["image/overlay2/l1/diff/bin/wall"].mode, S_IFREG | 02755u);
  EXPECT_EQ(after["tmp"].mode, S_IFDIR | 01777u);
  EXPECT_EQ(after["."].mode, S_IFDIR | 0711u);
  EXPECT_EQ(after["links/outside"].content, "/etc/passwd");
  EXPECT_EQ(after["links/b/two"].content, "linked");
  EXPECT_EQ(after["image/overlay2/l2/diff/etc"].mtime.tv_nsec, before["image/overlay2/l2/diff/etc"].mtime.tv_nsec);
  if (root_) {
    EXPECT_EQ(after["image/overlay2/l2/diff/bin/yes"].mode, S_IFCHR | 0u);
    EXPECT_EQ(after["image/overlay2/l2/diff/bin/yes"].rdev, makedev(0, 0));
    EXPECT_EQ(after["image/overlay2/l2/diff/loop9"].rdev, makedev(7, 9));
    EXPECT_EQ(after["volumes/db/_data"].uid, 999u);
    EXPECT_EQ(after["volumes/db/_data"].mode, S_IFDIR | 0700u);
    EXPECT_EQ(after["links/outside"].uid, 999u);
    EXPECT_TRUE(after["image/overlay2/l1/diff/bin/ping"].xattrs.contains("security.capability"));
  } else {
    GTEST_LOG_(INFO) << "not root: owners, devices and trusted.* attributes were not part of the tree";
  }
  if (trusted_xattrs_) {
    EXPECT_EQ(after["image/overlay2/l2/diff/etc"].xattrs["trusted.overlay.opaque"], "y");
    EXPECT_EQ(after["links/outside"].xattrs["trusted.note"], "on a link");
  }
  if (user_xattrs_) EXPECT_EQ(after["volumes/db"].xattrs["user.volume"], std::string(3000, 'v'));
  else GTEST_LOG_(INFO) << "the temp file system refuses user.* attributes";
  if (acl_) EXPECT_TRUE(after["image/overlay2/l2/diff/etc/app/conf"].xattrs.contains("system.posix_acl_access"));
  else GTEST_LOG_(INFO) << "the temp file system refuses POSIX ACLs";

  // The sparse file keeps its size, its data and its holes.
  const std::string sparse = dst() + "/volumes/db/_data/sparse.img";
  struct stat sst{};
  ASSERT_EQ(::stat(sparse.c_str(), &sst), 0);
  EXPECT_EQ(sst.st_size, kSparseSize);
  EXPECT_LT(sst.st_blocks * 512, off_t{1} << 20) << "holes were filled";
  int fd = ::open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(::pread(fd, buf, 4, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "head");
  EXPECT_EQ(::pread(fd, buf, 8, kSparseSize / 2 - 1), 8);
  EXPECT_EQ(std::string(buf, 8), std::string("\0middle\0", 8));
  EXPECT_EQ(::pread(fd, buf, 16, kSparseSize - 4), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  ::close(fd);

  // Totals: every byte of the files (holes included) and every entry that is
  // not a directory, each name of a linked file counted.
  uint64_t bytes = 0, files = 0;
  for (auto& [rel, e] : before) {
    if (S_ISREG(e.mode)) bytes += static_cast<uint64_t>(e.size);
    if (!S_ISDIR(e.mode)) ++files;
  }
  EXPECT_EQ(last.Bytes, bytes);
  EXPECT_EQ(last.Files, files);

  // The source is only read, and as root without moving its access times
  // (but those of links: the copy reads their text).
  auto again = Snapshot(src());
  for (auto& [rel, e] : again) {
    if (!root_ || S_ISLNK(e.mode)) e.atime = before[rel].atime;
    EXPECT_EQ(e, before[rel]) << rel;
  }
}

TEST_F(CopyTreeTest, RefusesALinkInPlaceOfATargetDirectory) {
  // A link where a directory of the copy goes is not followed.
  fs::create_directories(dst());
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dst() + "/volumes");
  auto st = copyDir(src(), dst());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + dst() + "/volumes: not a directory");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Nor is a link as the target root.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "via-link");
  st = copyDir(src(), dir_ / "via-link");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + dir_ / "via-link" + ": not a directory");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(CopyTreeTest, SourceRootReachedThroughALink) {
  // The configured data-root may itself be a link (/opt/docker -> /mnt/...);
  // only what lies below it is never followed.
  fs::create_directory_symlink(src(), dir_ / "data-root");
  auto st = copyDir(dir_ / "data-root", dst());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(fs::read_symlink(dst() + "/links/outside"), "/etc/passwd");
  EXPECT_EQ(testing::ReadText(dst() + "/links/b/two"), "linked");
}

}  // namespace
}  // namespace bk::storage
