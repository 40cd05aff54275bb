#include "services/storage/preflight.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/json.h"
#include "common/paths.h"
#include "common/strings.h"
#include "services/platform/mounts.h"
#include "services/storage/paths.h"
#include "services/storage/walk.h"

namespace bk::storage {
namespace {

constexpr int kProbeAttempts = 100;

void addIssue(PreflightResult& r, std::string issue) {
  if (!r.Issues) r.Issues.emplace();
  r.Issues->push_back(std::move(issue));
}

void spaceCheck(PreflightResult& r) {
  r.EnoughSpace = r.SourceBytes == 0 || r.AvailableBytes == 0 || r.SourceBytes < r.AvailableBytes;
  if (!r.EnoughSpace) addIssue(r, "target filesystem does not have enough free space");
}

// Whether dir has no entries; the listing error ("open DIR: cause").
Result<bool> isEmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  bool empty = true;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (empty && err != 0) return Fail(PathError("readdirent", dir, err));
  return empty;
}

}  // namespace

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PreflightResult& p) {
  boost::json::object o;
  o["target"] = p.Target;
  o["exists"] = p.Exists;
  o["writable"] = p.Writable;
  o["empty"] = p.Empty;
  o["sameAsDataRoot"] = p.SameAsDataRoot;
  o["conflictsDataRoot"] = p.ConflictsDataRoot;
  o["conflictsManager"] = p.ConflictsManager;
  o["dangerousTarget"] = p.DangerousTarget;
  if (p.SourceBytes) o["sourceBytes"] = p.SourceBytes;
  if (p.AvailableBytes) o["availableBytes"] = p.AvailableBytes;
  o["enoughSpace"] = p.EnoughSpace;
  o["ready"] = p.Ready;
  o["issues"] = json::StringList(p.Issues);
  o["warnings"] = json::StringList(p.Warnings);
  jv = std::move(o);
}

namespace internal {

bool canWrite(const std::string& dir) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  for (int i = 0; i < kProbeAttempts; ++i) {
    std::string path = paths::Join(dir, ".berthkeeper-write-" + std::to_string(rng() % 10000000000ull));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

uint64_t dirSize(const std::string& dir, const ContextPtr& ctx) {
  uint64_t total = 0;
  (void)walkTree(
      dir,
      [&](const WalkEntry& e) -> bk::Status {
        if (ctx) {
          if (auto err = ctx->Err(); err && err->Is(ErrorKind::kCanceled)) return Fail(*err);
        }
        if (!S_ISDIR(e.st.st_mode) && !S_ISLNK(e.st.st_mode) && e.st.st_size > 0) {
          total += static_cast<uint64_t>(e.st.st_size);
        }
        return {};
      },
      [](const Error&) -> bk::Status { return {}; });
  return total;
}

uint64_t availableBytes(const std::string& path) {
  auto usage = platform::filesystemSize(path);
  return usage ? usage->Available : 0;
}

}  // namespace internal

Probes DefaultProbes() { return Probes{internal::dirSize, internal::availableBytes, internal::canWrite}; }

PreflightResult Preflight(const std::string& target, const std::string& data_root, const std::string& data_dir,
                          const Probes& probes, const ContextPtr& ctx) {
  PreflightResult r;
  r.Target = str::TrimSpace(target);
  if (r.Target.empty()) {
    addIssue(r, "target path is required");
    return r;
  }
  if (r.Target.front() != '/') {
    addIssue(r, "target path must be absolute");
    return r;
  }
  r.Target = paths::Clean(r.Target);
  const std::string root = cleanAbs(data_root);
  const std::string manager = cleanAbs(data_dir);
  // Links can make lexically distinct paths the same place; the checks look
  // at both the written and the resolved form.
  const std::string real_target = resolvedPath(r.Target);
  const std::string real_root = resolvedPath(root);
  const std::string real_manager = resolvedPath(manager);

  if (!root.empty()) {
    if (samePath(r.Target, root) || real_target == real_root) {
      r.SameAsDataRoot = true;
      addIssue(r, "target path is already the current Docker data-root");
    } else if (pathsOverlap(r.Target, root) || pathsOverlap(real_target, real_root)) {
      r.ConflictsDataRoot = true;
      addIssue(r, "target path overlaps the current Docker data-root");
    }
  }
  if (!manager.empty() && (pathsOverlap(r.Target, manager) || pathsOverlap(real_target, real_manager))) {
    r.ConflictsManager = true;
    addIssue(r, "target path conflicts with Berth Keeper data_dir");
  }
  if (dangerousTarget(r.Target) || dangerousTarget(real_target)) {
    r.DangerousTarget = true;
    addIssue(r, "target path is a protected system path");
  }
  if (!root.empty()) r.SourceBytes = probes.DirSize(root, ctx);

  struct stat st{};
  if (::stat(r.Target.c_str(), &st) != 0) {
    int err = errno;
    // "/file/new" fails with ENOTDIR: a missing target under a parent that
    // is not a directory, which the parent check names.
    if (err != ENOENT && err != ENOTDIR) {
      addIssue(r, PathError("stat", r.Target, err).message);
      return r;
    }
    std::string parent = paths::Dir(r.Target);
    struct stat pst{};
    if (::stat(parent.c_str(), &pst) != 0) {
      addIssue(r, "target parent does not exist");
      return r;
    }
    if (!S_ISDIR(pst.st_mode)) {
      addIssue(r, "target parent is not a directory");
      return r;
    }
    r.Writable = probes.CanWrite(parent);
    if (!r.Writable) addIssue(r, "target parent is not writable");
    r.AvailableBytes = probes.AvailableBytes(parent);
  } else {
    r.Exists = true;
    if (!S_ISDIR(st.st_mode)) {
      addIssue(r, "target path is not a directory");
      return r;
    }
    r.Writable = probes.CanWrite(r.Target);
    if (!r.Writable) addIssue(r, "target directory is not writable");
    auto empty = isEmptyDir(r.Target);
    if (!empty) {
      addIssue(r, empty.error().message);
      return r;
    }
    r.Empty = *empty;
    if (!r.Empty) addIssue(r, "target directory is not empty");
    r.AvailableBytes = probes.AvailableBytes(r.Target);
  }
  spaceCheck(r);
  r.Ready = !r.Issues.has_value();
  return r;
}

}  // namespace bk::storage
