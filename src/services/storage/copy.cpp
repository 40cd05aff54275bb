#include "services/storage/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "services/storage/paths.h"
#include "services/storage/walk.h"

namespace bk::storage {
namespace {

constexpr size_t kChunk = 1u << 20;

// Closes a descriptor when it goes out of scope; errors of closing are
// ignored (the flush before it reports what matters).
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bk::Status writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 16)) return Fail(PathError("readlink", path, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

namespace internal {

bk::Status copyFile(const std::string& source, const std::string& destination, mode_t perm,
                    const std::function<void(uint64_t)>& bytes_done) {
  if (auto s = files::MkdirAll(paths::Dir(destination), 0755); !s) return s;
  FdCloser in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (in.fd < 0) return Fail(PathError("open", source, errno));
  FdCloser out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm)};
  if (out.fd < 0) return Fail(PathError("open", destination, errno));
  auto buf = std::make_unique<char[]>(kChunk);
  uint64_t done = 0;
  for (;;) {
    ssize_t n = ::read(in.fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", source, errno));
    }
    if (n == 0) break;
    if (auto s = writeAll(out.fd, buf.get(), static_cast<size_t>(n), destination); !s) return s;
    done += static_cast<uint64_t>(n);
    if (bytes_done) bytes_done(done);
  }
  if (::fsync(out.fd) != 0) return Fail(PathError("sync", destination, errno));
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

  CopyTotals totals;
  auto report = [&] {
    if (progress) progress(totals);
  };
  return walkTree(
      src,
      [&](const WalkEntry& e) -> bk::Status {
        const std::string to = paths::Join(dst, e.rel);
        const mode_t perm = e.st.st_mode & 0777;
        if (S_ISDIR(e.st.st_mode)) return files::MkdirAll(to, perm);
        if (S_ISLNK(e.st.st_mode)) {
          auto text = readLink(e.path);
          if (!text) return Fail(text.error());
          if (::symlink(text->c_str(), to.c_str()) != 0) {
            return Fail("symlink " + *text + " " + to + ": " + ErrnoText(errno));
          }
        } else if (S_ISREG(e.st.st_mode)) {
          const uint64_t before = totals.Bytes;
          auto s = internal::copyFile(e.path, to, perm, [&](uint64_t done) {
            totals.Bytes = before + done;
            report();
          });
          if (!s) return s;
        } else {
          return Fail("unsupported data-root entry " + e.path);
        }
        ++totals.Files;
        report();
        return {};
      },
      [](const Error& err) -> bk::Status { return Fail(err); });
}

}  // namespace bk::storage
