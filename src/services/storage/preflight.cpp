/*
 * Checks a proposed data-root target without changing anything and gathers every problem found as
 * issue text. Preflight cleans the target and compares its written and link-resolved forms with
 * the current data-root and the manager's data directory, rejects protected and system locations,
 * then inspects either the missing target's parent or the existing directory for writability,
 * ownership, volatile filesystems, emptiness and free space. Size, space, writability, filesystem
 * type and location go through the Probes table so tests can replace them; Ready is true only when
 * no issue was added.
 */
#include "services/storage/preflight.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "services/platform/mounts.h"
#include "services/storage/paths.h"
#include "services/storage/walk.h"

namespace bk::storage {
namespace {

// Issues is created with its first entry, so an absent list means no issue; Ready relies on that.
void addIssue(PreflightResult& r, std::string issue) {
  if (!r.Issues) r.Issues.emplace();
  r.Issues->push_back(std::move(issue));
}

void spaceCheck(PreflightResult& r) {
  // A size or free space of 0 counts as unmeasured and passes; otherwise the source must be
  // strictly smaller, so 10 GiB of data with 10 GiB free fails.
  r.EnoughSpace = r.SourceBytes == 0 || r.AvailableBytes == 0 || r.SourceBytes < r.AvailableBytes;
  if (!r.EnoughSpace) addIssue(r, "target filesystem does not have enough free space");
}

// A filesystem held in memory loses the data at the next boot.
void volatileCheck(PreflightResult& r, const std::string& filesystem) {
  if (filesystem == "tmpfs" || filesystem == "ramfs") {
    addIssue(r, "target filesystem is " + filesystem + ", whose contents do not survive a reboot");
  }
}

// Whether dir has no entries; the listing error ("open DIR: cause").
Result<bool> isEmptyDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  bool empty = true;
  // errno is reset before each readdir so a nonzero value after the loop comes from readdir; it is
  // reported only when no entry was seen.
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

// Another user owns the directory st or may add entries to it (a sticky
// one is accepted when allow_sticky: there nobody removes or renames what
// another user made). "" when neither.
std::string foreignIssue(const struct stat& st, const std::string& what, bool allow_sticky) {
  const uid_t me = ::geteuid();
  // Root-owned directories are accepted as well as this user's own.
  if (st.st_uid != me && st.st_uid != 0) return what + " is owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(allow_sticky && (st.st_mode & S_ISVTX))) {
    return what + " is writable by other users";
  }
  return "";
}

// The first issue of dir and the directories above it (links resolved):
// each must belong to this user or root and be writable by nobody else
// unless sticky.
std::string foreignAncestor(const std::string& dir) {
  // Walks from the resolved path up to the root; levels that cannot be stat'ed are skipped, not
  // reported.
  std::string p = resolvedPath(dir);
  if (p.empty()) return "";
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (auto issue = foreignIssue(st, "target parent " + p, true); !issue.empty()) return issue;
    }
    if (p == "/") return "";
    p = paths::Dir(p);
  }
}

}  // namespace

// sourceBytes and availableBytes appear only when nonzero; issues and warnings are handed to
// json::StringList even when absent.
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
  // AT_EACCESS tests with the effective ids; write and search are both needed to create entries,
  // and a read-only mount fails below even when the mode allows.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  struct statvfs vfs{};
  if (::statvfs(dir.c_str(), &vfs) != 0) return false;
  return (vfs.f_flag & ST_RDONLY) == 0;
}

std::string filesystemType(const std::string& path) {
  struct statfs fs{};
  if (::statfs(path.c_str(), &fs) != 0) return "";
  // Only tmpfs and ramfs are named, from the kernel's filesystem type constants; any other type
  // gives "".
  if (static_cast<uint64_t>(fs.f_type) == TMPFS_MAGIC) return "tmpfs";
  if (static_cast<uint64_t>(fs.f_type) == RAMFS_MAGIC) return "ramfs";
  return "";
}

// Walk errors are ignored by the second callback; a canceled ctx stops the walk, and the total
// counted so far is returned. Directories and links add nothing.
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
  // 0 when the size cannot be read, which spaceCheck treats as unmeasured.
  return usage ? usage->Available : 0;
}

}  // namespace internal

Probes DefaultProbes() {
  return Probes{internal::dirSize, internal::availableBytes, internal::canWrite, internal::filesystemType,
                systemLocation};
}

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
  // Empty and relative targets return above with a single issue; from here the target is absolute
  // and clean.
  r.Target = paths::Clean(r.Target);
  // A probe left out is the real one: no check is skipped by omission.
  const auto location = probes.SystemLocation ? probes.SystemLocation : systemLocation;
  const auto filesystem = probes.Filesystem ? probes.Filesystem : internal::filesystemType;
  const std::string root = cleanAbs(data_root);
  const std::string manager = cleanAbs(data_dir);
  // Links can make lexically distinct paths the same place; the checks look
  // at both the written and the resolved form.
  const std::string real_target = resolvedPath(r.Target);
  const std::string real_root = resolvedPath(root);
  const std::string real_manager = resolvedPath(manager);

  if (!root.empty()) {
    // Same and overlap are exclusive, so at most one of the two flags and issues is set.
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
  // The else-if chain adds at most one location issue: the protected list first, then the written
  // path, then the resolved one.
  if (dangerousTarget(r.Target) || dangerousTarget(real_target)) {
    r.DangerousTarget = true;
    addIssue(r, "target path is a protected system path");
  } else if (auto loc = location(r.Target); !loc.empty()) {
    r.DangerousTarget = true;
    addIssue(r, loc);
  } else if (auto real_loc = location(real_target); !real_loc.empty()) {
    r.DangerousTarget = true;
    addIssue(r, real_loc);
  }
  // The source is measured even when issues were already found, so the result always reports its
  // size.
  if (!root.empty()) r.SourceBytes = probes.DirSize(root, ctx);

  struct stat st{};
  // lstat, so a link at the target itself is seen as a link and not followed.
  if (::lstat(r.Target.c_str(), &st) != 0) {
    int err = errno;
    // "/file/new" fails with ENOTDIR: a missing target under a parent that
    // is not a directory, which the parent check names.
    if (err != ENOENT && err != ENOTDIR) {
      addIssue(r, PathError("stat", r.Target, err).message);
      return r;
    }
    std::string parent = paths::Dir(r.Target);
    struct stat pst{};
    // The parent is stat'ed following links; its resolved ancestors are checked below.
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
    if (auto issue = foreignAncestor(parent); !issue.empty()) addIssue(r, issue);
    volatileCheck(r, filesystem(parent));
    r.AvailableBytes = probes.AvailableBytes(parent);
  } else {
    r.Exists = true;
    if (S_ISLNK(st.st_mode)) {
      addIssue(r, "target path is a symbolic link");
      return r;
    }
    if (!S_ISDIR(st.st_mode)) {
      addIssue(r, "target path is not a directory");
      return r;
    }
    r.Writable = probes.CanWrite(r.Target);
    if (!r.Writable) addIssue(r, "target directory is not writable");
    // The target itself must not be group or other writable even when sticky.
    if (auto issue = foreignIssue(st, "target directory", false); !issue.empty()) addIssue(r, issue);
    if (auto issue = foreignAncestor(paths::Dir(r.Target)); !issue.empty()) addIssue(r, issue);
    volatileCheck(r, filesystem(r.Target));
    auto empty = isEmptyDir(r.Target);
    // A listing error ends the check without the space test; Ready stays false since an issue was
    // added.
    if (!empty) {
      addIssue(r, empty.error().message);
      return r;
    }
    r.Empty = *empty;
    if (!r.Empty) addIssue(r, "target directory is not empty");
    r.AvailableBytes = probes.AvailableBytes(r.Target);
  }
  spaceCheck(r);
  // Ready needs a complete pass with no issue; every early return leaves it false.
  r.Ready = !r.Issues.has_value();
  return r;
}

}  // namespace bk::storage
