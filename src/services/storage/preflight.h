// The preflight of a data-root migration target: whether a migration to it
// may start. The target must be an absolute, unprotected, writable, empty or
// missing directory that overlaps neither the current data-root nor the back
// end's data directory, owned by this process's user and writable by no
// other (nor any directory above it, unless sticky), outside the system's
// own, temporary and runtime directories, on a persistent filesystem (not
// tmpfs or ramfs) with room for the data. Nothing is changed on disk.
//
//   auto p = storage::Preflight("/mnt/sda1/docker", "/opt/docker", "/srv/bk");
//   if (!p.Ready) ... p.Issues ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/context.h"

namespace bk::storage {

struct PreflightResult {
  std::string Target;              // "target": trimmed, cleaned when absolute
  bool Exists = false;             // "exists"
  bool Writable = false;           // "writable": this process may create entries there
  bool Empty = true;               // "empty": no entries (true when not examined)
  bool SameAsDataRoot = false;     // "sameAsDataRoot"
  bool ConflictsDataRoot = false;  // "conflictsDataRoot": inside the data-root or containing it
  bool ConflictsManager = false;   // "conflictsManager": inside the data directory or containing it
  bool DangerousTarget = false;    // "dangerousTarget": a protected system path or system location
  uint64_t SourceBytes = 0;        // "sourceBytes", omitted when 0
  uint64_t AvailableBytes = 0;     // "availableBytes", omitted when 0
  bool EnoughSpace = true;         // "enoughSpace"
  bool Ready = false;              // "ready"
  std::optional<std::vector<std::string>> Issues;    // "issues"; null when none
  std::optional<std::vector<std::string>> Warnings;  // "warnings"; null when none
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PreflightResult& p);

// The file-system probes of the preflight, replaceable in tests; the
// defaults are the real ones below. Filesystem names the type of the
// filesystem holding a path ("tmpfs", "ramfs", "" for any other);
// SystemLocation is the issue of a system location holding a path ("" when
// none), so that a test whose temp directory lies under /tmp can judge its
// own fixtures.
struct Probes {
  std::function<uint64_t(const std::string& dir, const ContextPtr& ctx)> DirSize;
  std::function<uint64_t(const std::string& path)> AvailableBytes;
  std::function<bool(const std::string& dir)> CanWrite;
  std::function<std::string(const std::string& path)> Filesystem;
  std::function<std::string(const std::string& path)> SystemLocation;
};
// internal::dirSize, availableBytes, canWrite, filesystemType and
// storage::systemLocation.
Probes DefaultProbes();

// Judges target T against the current data-root and the data directory.
// Never fails: every problem is an issue, in the order found. Sizes the
// whole data-root, without deadline; only a cancelled ctx (the client went
// away) ends that walk early, since nobody waits for the answer then.
PreflightResult Preflight(const std::string& target, const std::string& data_root,
                          const std::string& data_dir, const Probes& probes = DefaultProbes(),
                          const ContextPtr& ctx = nullptr);

// ---- the default probes, exposed for tests ----
namespace internal {

// True when this process may create entries in dir: write and search
// access for its effective user (faccessat) on a filesystem not mounted
// read-only. Nothing is written.
bool canWrite(const std::string& dir);
// "tmpfs" or "ramfs" when path lies on such a filesystem (statfs), else "".
std::string filesystemType(const std::string& path);
// Bytes of data under dir: the sizes of every entry that is neither a
// directory nor a link, links not followed; unreadable entries and
// directories are skipped and the walk goes on; 0 for a missing dir. A
// deadline of ctx does not end the walk; its cancellation does.
uint64_t dirSize(const std::string& dir, const ContextPtr& ctx = nullptr);
// Bytes available to unprivileged users on the filesystem of path; 0 when
// the query fails.
uint64_t availableBytes(const std::string& path);

}  // namespace internal

}  // namespace bk::storage
