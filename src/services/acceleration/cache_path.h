// Where the accelerator's cache may live: an absolute path, judged after its
// links are resolved, on a mounted disk that keeps its contents (not a
// filesystem held in memory, not the root overlay of the flash), outside
// the system's own trees and apart from the directories other owners fill
// (the manager's data directory, the Engine's data-root).
//
//   std::vector<OwnedDir> owned = {{"/srv/bk", "the manager's data directory"}};
//   std::string why = cacheRefusal("/mnt/sda1/ulvane", owned, hostProbe());
//   // "" when the path may hold the cache, else the reason
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bk::acceleration {

// The filesystem mounted at a directory.
struct Mount {
  std::string Point;  // the mount point
  std::string Type;   // the filesystem type ("ext4", "tmpfs", "overlay", ...)
};

// How the file system is asked; the defaults ask the host, tests give their own.
struct CacheProbe {
  // The absolute clean path with every link of its existing part resolved
  // (the missing rest kept as written).
  std::function<std::string(const std::string& path)> Resolve;
  // The mount holding an absolute resolved path; nullopt when the mount
  // table cannot be read.
  std::function<std::optional<Mount>(const std::string& path)> MountOf;
};

// The host's probe: realpath and /proc/self/mountinfo.
CacheProbe hostProbe();

// A directory the cache may not share, and what it is for the message.
struct OwnedDir {
  std::string Path;
  std::string Name;  // "the manager's data directory"
};

// Why the trimmed path may not hold the cache ("" when it may): control
// characters, a relative or overlong path, a system location (before or after links
// are resolved), an overlap with an owned directory, a mount table that
// cannot be read, a filesystem held in memory, or the root overlay.
std::string cacheRefusal(std::string_view path, const std::vector<OwnedDir>& owned, const CacheProbe& probe);

}  // namespace bk::acceleration
