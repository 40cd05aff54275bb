#include "services/storage/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "services/storage/paths.h"
#include "services/storage/walk.h"

namespace bk::storage {
namespace {

constexpr size_t kKernelChunk = 8u << 20;  // one copy_file_range call
constexpr size_t kBufferSize = 1u << 20;   // one read and write when the kernel cannot copy

// Opens an entry of the source without moving its access time where the
// process may (the owner or root), as the source is only to be read.
int openSource(int dir, const std::string& name, int flags) {
  int fd = ::openat(dir, name.c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::openat(dir, name.c_str(), flags);
  return fd;
}

// Makes name in dir a hard link of the entry at rel below root (a copy made
// before). rel is resolved beneath root without following any link
// (openat2) and linked by its descriptor; a kernel without openat2, or a
// process without the privilege to link by descriptor, links by the path.
int linkBeneath(int root, const std::string& rel, int dir, const std::string& name) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  const int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd >= 0) {
    UniqueFd first(fd);
    if (::linkat(first.get(), "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != EPERM && errno != ENOENT) return -1;
  } else if (errno != ENOSYS) {
    return -1;
  }
#endif
  return ::linkat(root, rel.c_str(), dir, name.c_str(), 0);
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// The names in the directory open at fd, in byte order.
Result<std::vector<std::string>> listNames(int fd, const std::string& path) {
  UniqueFd own(openSource(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.ok()) return Fail(PathError("open", path, errno));
  DIR* d = ::fdopendir(own.get());
  if (!d) return Fail(PathError("open", path, errno));
  own.release();  // the directory stream closes it
  return sortedNames(d, path);
}

Result<std::string> readLinkAt(int dir, const std::string& name, const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 16)) return Fail(PathError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

bk::Status writeAllAt(int fd, const char* data, size_t n, off_t at, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies file contents between descriptors: only the data ranges
// (SEEK_DATA/SEEK_HOLE), each by the kernel (copy_file_range, which also
// shares blocks where the file system can) or, once the kernel refuses, by
// reads and writes; the destination ends at the source's size, so holes
// (a trailing one too) stay holes.
class ContentCopier {
 public:
  bk::Status copy(int in, int out, off_t size, const std::string& src, const std::string& dst,
                  const std::function<void(uint64_t)>& done) {
    off_t pos = 0;
    while (pos < size) {
      off_t data = ::lseek(in, pos, SEEK_DATA);
      off_t hole = size;
      if (data < 0) {
        if (errno == ENXIO) break;  // only a hole remains
        if (errno != EINVAL && errno != EOPNOTSUPP) return Fail(PathError("seek", src, errno));
        data = pos;  // the file system cannot tell: all of it is data
      } else {
        hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return Fail(PathError("seek", src, errno));
      }
      data = std::min(data, size);
      hole = std::min(hole, size);
      if (auto s = copyRange(in, out, data, hole, src, dst, done); !s) return s;
      pos = hole;
      if (done) done(static_cast<uint64_t>(pos));
    }
    if (::ftruncate(out, size) != 0) return Fail(PathError("truncate", dst, errno));
    return {};
  }

 private:
  bk::Status copyRange(int in, int out, off_t from, off_t to, const std::string& src, const std::string& dst,
                       const std::function<void(uint64_t)>& done) {
    while (from < to) {
      const size_t want = static_cast<size_t>(std::min<off_t>(to - from, kKernelChunk));
      if (kernel_) {
        loff_t a = from, b = from;
        ssize_t n = ::copy_file_range(in, &a, out, &b, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // Another file system, an old kernel or a file the kernel cannot
          // copy: reads and writes from here on (they report real faults).
          kernel_ = false;
          continue;
        }
        from += n;
      } else {
        if (!buf_) buf_ = std::make_unique<char[]>(kBufferSize);
        ssize_t n = ::pread(in, buf_.get(), std::min(want, kBufferSize), from);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(PathError("read", src, errno));
        }
        if (n == 0) return {};  // the file ended early: the truncation fixes the size
        if (auto s = writeAllAt(out, buf_.get(), static_cast<size_t>(n), from, dst); !s) return s;
        from += n;
      }
      if (done) done(static_cast<uint64_t>(from));
    }
    return {};
  }

  bool kernel_ = true;
  std::unique_ptr<char[]> buf_;
};

// Where an entry's extended attributes are read or written: an open
// descriptor (files, directories), or else a path through /proc/self/fd of
// the parent's descriptor with the calls that never follow the last link.
struct XattrNode {
  int fd = -1;
  std::string proc;  // "/proc/self/fd/N/name" when fd < 0
  const std::string& path;  // for messages

  ssize_t list(char* buf, size_t n) const {
    return fd >= 0 ? ::flistxattr(fd, buf, n) : ::llistxattr(proc.c_str(), buf, n);
  }
  ssize_t get(const char* name, void* buf, size_t n) const {
    return fd >= 0 ? ::fgetxattr(fd, name, buf, n) : ::lgetxattr(proc.c_str(), name, buf, n);
  }
  int set(const char* name, const void* value, size_t n) const {
    return fd >= 0 ? ::fsetxattr(fd, name, value, n, 0) : ::lsetxattr(proc.c_str(), name, value, n, 0);
  }
};

XattrNode nodeAt(int dir, const std::string& name, const std::string& path) {
  return XattrNode{-1, "/proc/self/fd/" + std::to_string(dir) + "/" + name, path};
}

// Reads with the size query of the xattr calls: asks for the size, reads,
// and asks again when the value grew in between (ERANGE).
template <typename Call>
Result<std::vector<char>> readSized(const Call& call, const std::string& op, const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) return Fail(PathError(op, path, errno));
    std::vector<char> buf(static_cast<size_t>(n));
    if (n == 0) return buf;
    ssize_t got = call(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return Fail(PathError(op, path, errno));
  }
  return Fail(PathError(op, path, ERANGE));
}

// Copies every extended attribute of from to to. A source file system
// without extended attributes has none to copy.
bk::Status copyXattrs(const XattrNode& from, const XattrNode& to) {
  if (from.list(nullptr, 0) < 0 && errno == ENOTSUP) return {};
  auto names = readSized([&](char* b, size_t n) { return from.list(b, n); }, "listxattr", from.path);
  if (!names) return Fail(names.error());
  for (size_t i = 0; i < names->size();) {
    const char* name = names->data() + i;
    const size_t len = ::strnlen(name, names->size() - i);
    i += len + 1;
    if (len == 0) continue;
    auto value = readSized([&](char* b, size_t n) { return from.get(name, b, n); }, std::string("getxattr ") + name,
                           from.path);
    if (!value) return Fail(value.error());
    if (to.set(name, value->data(), value->size()) != 0) {
      return Fail(PathError(std::string("setxattr ") + name, to.path, errno));
    }
  }
  return {};
}

std::array<timespec, 2> timesOf(const struct stat& st) { return {st.st_atim, st.st_mtim}; }

// Owner, extended attributes, mode and times of an entry open at both ends
// (a file or a directory). The owner comes first (a change of owner clears
// set-user-ID and file capabilities), the times last.
bk::Status finishOpen(int src, int dst, const struct stat& st, const std::string& src_path,
                      const std::string& dst_path) {
  if (::fchown(dst, st.st_uid, st.st_gid) != 0) return Fail(PathError("chown", dst_path, errno));
  if (auto s = copyXattrs(XattrNode{src, "", src_path}, XattrNode{dst, "", dst_path}); !s) return s;
  if (::fchmod(dst, st.st_mode & 07777) != 0) return Fail(PathError("chmod", dst_path, errno));
  auto ts = timesOf(st);
  if (::futimens(dst, ts.data()) != 0) return Fail(PathError("utimes", dst_path, errno));
  return {};
}

// The same for an entry reached by name in its parent directories (links,
// devices, pipes, sockets); links keep no mode of their own.
bk::Status finishNamed(int src_dir, int dst_dir, const std::string& name, const struct stat& st,
                       const std::string& src_path, const std::string& dst_path) {
  if (::fchownat(dst_dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("chown", dst_path, errno));
  }
  if (auto s = copyXattrs(nodeAt(src_dir, name, src_path), nodeAt(dst_dir, name, dst_path)); !s) return s;
  // The node was just made by this copy in a directory that only its owner
  // can enter until the directory is complete.
  if (!S_ISLNK(st.st_mode) && ::fchmodat(dst_dir, name.c_str(), st.st_mode & 07777, 0) != 0) {
    return Fail(PathError("chmod", dst_path, errno));
  }
  auto ts = timesOf(st);
  if (::utimensat(dst_dir, name.c_str(), ts.data(), AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("utimes", dst_path, errno));
  }
  return {};
}

// One directory being copied: both descriptors, its source status (applied
// to the copy once its contents are done) and the names still to copy.
struct Level {
  UniqueFd src, dst;
  std::string src_path, dst_path, rel;
  struct stat st{};
  std::vector<std::string> names;
  size_t next = 0;
};

class TreeCopier {
 public:
  explicit TreeCopier(const CopyProgressFn& progress) : progress_(progress) {}

  bk::Status run(const std::string& src, const std::string& dst, UniqueFd dst_fd) {
    Level root;
    root.src = UniqueFd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.src.ok()) return Fail(PathError("open", src, errno));
    root.dst = std::move(dst_fd);
    if (::fstat(root.src.get(), &root.st) != 0) return Fail(PathError("stat", src, errno));
    auto names = listNames(root.src.get(), src);
    if (!names) return Fail(names.error());
    root.src_path = src;
    root.dst_path = dst;
    root.names = std::move(*names);
    dst_root_ = root.dst.get();
    levels_.push_back(std::move(root));
    UniqueFd keep_dst;  // the target root, open until the final flush
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.names.size()) {
        if (auto s = finishOpen(level.src.get(), level.dst.get(), level.st, level.src_path, level.dst_path); !s) {
          return s;
        }
        if (levels_.size() == 1) keep_dst = std::move(level.dst);
        levels_.pop_back();
        continue;
      }
      const std::string name = level.names[level.next++];
      if (auto s = entry(level, name); !s) return s;
    }
    if (::syncfs(keep_dst.get()) != 0) return Fail(PathError("sync", dst, errno));
    return {};
  }

 private:
  void report() {
    if (progress_) progress_(totals_);
  }

  // Copies one entry of level (a directory is only created and opened: its
  // contents follow as a new level).
  bk::Status entry(Level& level, const std::string& name) {
    const std::string src_path = join(level.src_path, name);
    const std::string dst_path = join(level.dst_path, name);
    const std::string rel = level.rel.empty() ? name : level.rel + "/" + name;
    const int sdir = level.src.get(), ddir = level.dst.get();
    struct stat st{};
    if (::fstatat(sdir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathError("lstat", src_path, errno));

    if (S_ISDIR(st.st_mode)) return enterDir(level, name, st, src_path, dst_path, rel);

    // A further name of an inode copied before becomes a link to that copy.
    const std::pair<dev_t, ino_t> inode{st.st_dev, st.st_ino};
    if (st.st_nlink > 1) {
      if (auto it = links_.find(inode); it != links_.end()) {
        if (linkBeneath(dst_root_, it->second, ddir, name) != 0) {
          return Fail(Error("link " + join(dst_root_path(), it->second) + " " + dst_path + ": " + ErrnoText(errno)));
        }
        // Counted like a copy, so that the totals end at the sizes of all names.
        if (S_ISREG(st.st_mode)) totals_.Bytes += static_cast<uint64_t>(st.st_size);
        ++totals_.Files;
        report();
        return {};
      }
    }

    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
        if (auto s = regular(sdir, ddir, name, src_path, dst_path); !s) return s;
        break;
      case S_IFLNK: {
        auto text = readLinkAt(sdir, name, src_path);
        if (!text) return Fail(text.error());
        if (::symlinkat(text->c_str(), ddir, name.c_str()) != 0) {
          return Fail(Error("symlink " + *text + " " + dst_path + ": " + ErrnoText(errno)));
        }
        if (auto s = finishNamed(sdir, ddir, name, st, src_path, dst_path); !s) return s;
        break;
      }
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
      case S_IFSOCK:
        // Overlay's whiteouts (a deleted file of a layer) are character
        // devices 0/0: recreated like any device.
        if (::mknodat(ddir, name.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0) {
          return Fail(PathError("mknod", dst_path, errno));
        }
        if (auto s = finishNamed(sdir, ddir, name, st, src_path, dst_path); !s) return s;
        break;
      default:
        return Fail("unsupported data-root entry " + src_path);
    }
    if (st.st_nlink > 1) links_.emplace(inode, rel);
    ++totals_.Files;
    report();
    return {};
  }

  bk::Status regular(int sdir, int ddir, const std::string& name, const std::string& src_path,
                     const std::string& dst_path) {
    // O_NONBLOCK: an entry swapped for a pipe since it was queried must not
    // hang the copy; the type is checked again on the descriptor.
    UniqueFd in(openSource(sdir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.ok()) return Fail(PathError("open", src_path, errno));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return Fail(PathError("stat", src_path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(Error("open " + src_path + ": changed while it was copied"));
    UniqueFd out(::openat(ddir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return Fail(PathError("open", dst_path, errno));
    const uint64_t before = totals_.Bytes;
    auto s = contents_.copy(in.get(), out.get(), st.st_size, src_path, dst_path, [&](uint64_t done) {
      totals_.Bytes = before + done;
      report();
    });
    if (!s) return s;
    totals_.Bytes = before + static_cast<uint64_t>(st.st_size);
    return finishOpen(in.get(), out.get(), st, src_path, dst_path);
  }

  bk::Status enterDir(Level& level, const std::string& name, const struct stat& st, const std::string& src_path,
                      const std::string& dst_path, const std::string& rel) {
    const int sdir = level.src.get(), ddir = level.dst.get();
    if (::mkdirat(ddir, name.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dst_path, errno));
    Level next;
    next.src = UniqueFd(openSource(sdir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.src.ok()) return Fail(PathError("open", src_path, errno));
    // An existing directory is fine; anything else there (a link too) fails.
    next.dst = UniqueFd(::openat(ddir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.dst.ok()) return Fail(PathError("open", dst_path, errno));
    if (::fstat(next.src.get(), &next.st) != 0) return Fail(PathError("stat", src_path, errno));
    if (next.st.st_dev != st.st_dev || next.st.st_ino != st.st_ino) {
      return Fail(Error("open " + src_path + ": changed while it was copied"));
    }
    auto names = listNames(next.src.get(), src_path);
    if (!names) return Fail(names.error());
    next.names = std::move(*names);
    next.src_path = src_path;
    next.dst_path = dst_path;
    next.rel = rel;
    levels_.push_back(std::move(next));  // level is not used after this
    return {};
  }

  const std::string& dst_root_path() const { return levels_.front().dst_path; }

  const CopyProgressFn& progress_;
  CopyTotals totals_;
  ContentCopier contents_;
  std::vector<Level> levels_;
  int dst_root_ = -1;
  // The first copy of every inode with more than one name, relative to the target.
  std::map<std::pair<dev_t, ino_t>, std::string> links_;
};

}  // namespace

namespace internal {

bk::Status copyFile(const std::string& source, const std::string& destination, mode_t perm,
                    const std::function<void(uint64_t)>& bytes_done) {
  if (auto s = files::MkdirAll(paths::Dir(destination), 0755); !s) return s;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.ok()) return Fail(PathError("open", source, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return Fail(PathError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + source + ": not a regular file"));
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0777));
  if (!out.ok()) return Fail(PathError("open", destination, errno));
  ContentCopier contents;
  if (auto s = contents.copy(in.get(), out.get(), st.st_size, source, destination, bytes_done); !s) return s;
  if (::fchmod(out.get(), perm & 0777) != 0) return Fail(PathError("chmod", destination, errno));
  if (::fsync(out.get()) != 0) return Fail(PathError("sync", destination, errno));
  return {};
}

}  // namespace internal

bk::Status copyDir(const std::string& source, const std::string& target, const CopyProgressFn& progress) {
  const std::string src = paths::Clean(source);
  const std::string dst = paths::Clean(target);
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return Fail(PathError("stat", src, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("source data-root is not a directory");
  // A target inside the source would be walked while it is being filled.
  if (pathWithin(resolvedPath(dst), resolvedPath(src))) {
    return Fail("target path overlaps the current Docker data-root");
  }
  if (auto s = files::MkdirAll(dst, 0755); !s) return s;
  UniqueFd dst_fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst_fd.ok()) return Fail(PathError("open", dst, errno));
  TreeCopier copier(progress);
  return copier.run(src, dst, std::move(dst_fd));
}

bk::Status copyDirInto(const std::string& source, int target_dir, const std::string& target,
                       const CopyProgressFn& progress) {
  const std::string src = paths::Clean(source);
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return Fail(PathError("stat", src, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("source data-root is not a directory");
  UniqueFd dst_fd(::fcntl(target_dir, F_DUPFD_CLOEXEC, 0));
  if (!dst_fd.ok()) return Fail(PathError("open", target, errno));
  // A target inside the source would be walked while it is being filled.
  struct stat dst_st{};
  if (::fstat(dst_fd.get(), &dst_st) != 0) return Fail(PathError("stat", target, errno));
  if (dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino) {
    return Fail("target path overlaps the current Docker data-root");
  }
  if (pathWithin(resolvedPath(target), resolvedPath(src))) {
    return Fail("target path overlaps the current Docker data-root");
  }
  TreeCopier copier(progress);
  return copier.run(src, paths::Clean(target), std::move(dst_fd));
}

}  // namespace bk::storage
