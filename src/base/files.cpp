/*
 * Reads and writes whole files with plain POSIX calls, retrying reads and writes cut short by a
 * signal. Both readers stream through readAll, which caps the size. Both writers create their file
 * with O_EXCL at mode 0600, fill it with writeAll, then set the final mode, fsync and close,
 * removing what they created when a step fails. WriteFileAtomic then renames its temp file over
 * the target.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/paths.h"
#include "base/unique_fd.h"

namespace bk::files {
namespace {

// Reads what is left of an open file.
Result<std::string> readAll(const UniqueFd& fd, const std::string& path, size_t max_size) {
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // The check runs before each append, so a file of exactly max_size bytes is accepted: with
    // max_size 10, an 11-byte file fails on the read that crosses 10.
    if (data.size() + static_cast<size_t>(n) > max_size) {
      return Fail("read " + path + ": file is larger than " + std::to_string(max_size) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(PathError("open", path, errno));
  return readAll(fd, path, max_size);
}

Result<std::string> ReadFileAt(int dirfd, const std::string& shown, const std::string& name, size_t max_size) {
  std::string path = paths::Join(shown, name);
  // O_NOFOLLOW makes a final-component link fail with ELOOP; O_NONBLOCK keeps the open of a FIFO
  // from blocking before fstat refuses it.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP) return Fail("open " + path + ": is a symbolic link, which is not followed", ErrorKind::kInvalid);
    return Fail(PathError("open", path, errno));
  }
  struct stat st{};
  // A failed fstat is reported the same way.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("open " + path + ": not a regular file", ErrorKind::kInvalid);
  }
  return readAll(fd, path, max_size);
}

Status WriteNewFileAt(int dirfd, const std::string& shown, const std::string& name, std::string_view data,
                      mode_t mode) {
  std::string path = paths::Join(shown, name);
  // O_EXCL refuses any existing entry; the file stays 0600 until all data is written and fchmod
  // gives it `mode`.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return Fail(PathError("open", path, errno));
  // A file that could not be written whole (a full disk) is removed, never
  // left half-written.
  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlinkat(dirfd, name.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto st = writeAll(fd.get(), path, data); !st) return fail(st.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", path, errno));
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", path, errno));
  // release() hands the descriptor to close so UniqueFd does not close it again; a close failure
  // still removes the file.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, name.c_str(), 0);
    return Fail(PathError("close", path, err));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat st{};
  // Only the permission bits carry over: a set-user-ID or set-group-ID bit
  // of the replaced file never lands on the new content.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  auto slash = path.rfind('/');
  // "/a/b" gives dir "/a" and base "b"; "b" gives "." and "b"; "/b" gives "/" and "b". The temp
  // file is ".b.tmp" plus a random number in that directory.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  std::string tmp = dir + "/." + base + ".tmp" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  if (auto st = writeAll(fd, tmp, data); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  // The temp file sits in the target's directory, so rename replaces the target in one step; on
  // failure the temp file is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", path, err));
  }
  // Flushing the directory records the rename; failures here are not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st{};
  // stat follows links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (IsDir(path)) return {};
  auto slash = path.find_last_of('/');
  // The parent is made first by recursing on the text before the last slash; slash > 0 stops at
  // the root, e.g. "/a/b" recurses on "/a", which stops there.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MkdirAll(path.substr(0, slash), mode); !st) return st;
  }
  // EEXIST is tolerated so a directory made concurrently passes; the IsDir check then turns an
  // existing non-directory into ENOTDIR.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  if (!IsDir(path)) return Fail(PathError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace bk::files
