// The host probes behind the storage candidates: the mount table and the
// size of a filesystem. The adapter is given them (MountProbes); the
// defaults read the mount table file and ask statvfs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bk::platform {

// One line of the mount table, fields as they stand there (still escaped).
struct MountEntry {
  std::string Source;
  std::string MountPoint;
  std::string Filesystem;
  std::string Options;
};

struct FilesystemUsage {
  uint64_t Total = 0;      // f_bsize * f_blocks
  uint64_t Available = 0;  // f_bsize * f_bavail
};

// The mount reader gets the mount table's path (OpenWrtPaths::ProcMounts).
using MountReader = std::function<Result<std::vector<MountEntry>>(const std::string& mounts_path)>;
using SizeProbe = std::function<Result<FilesystemUsage>(const std::string& path)>;

// The real probes.
Result<std::vector<MountEntry>> readMounts(const std::string& mounts_path = "/proc/mounts");
Result<FilesystemUsage> filesystemSize(const std::string& path);

// The probes an adapter uses; the real ones unless a test gives its own.
struct MountProbes {
  MountReader ReadMounts = readMounts;
  SizeProbe FilesystemSize = filesystemSize;
};

// Decodes \040, \011, \012 and \134 of a mount table field in one
// left-to-right pass; other backslash sequences stay.
std::string unescapeMountField(std::string_view field);

// ---- helpers, exposed for tests ----
namespace internal {

// Mount-table text to entries (lines with fewer than four fields skipped).
std::vector<MountEntry> parseProcMounts(std::string_view text);

}  // namespace internal

}  // namespace bk::platform
