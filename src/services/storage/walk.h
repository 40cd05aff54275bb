// A walk of a directory tree that never follows links: every entry below
// the root, names in byte order, a directory before its contents. Shared by
// the size probe (which skips what it cannot read) and the data copy (which
// stops at the first error).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace bk::storage {

struct WalkEntry {
  const std::string& path;  // the entry's path (root joined with rel)
  const std::string& rel;   // relative to the root, e.g. "a/b"
  const struct stat& st;    // lstat of the entry
};

// Called for each entry; an error stops the walk and is returned.
using WalkVisitor = std::function<bk::Status(const WalkEntry&)>;
// Called for a directory that cannot be listed or an entry that cannot be
// queried ("open PATH: cause", "lstat PATH: cause"); returning the error
// stops the walk, returning success skips the entry.
using WalkErrorPolicy = std::function<bk::Status(const Error&)>;

// The names in the open directory d, which this closes: sorted, without "."
// and ".."; "readdirent PATH: cause" when reading fails.
Result<std::vector<std::string>> sortedNames(DIR* d, const std::string& path);

// Walks the directory root (not visited itself).
bk::Status walkTree(const std::string& root, const WalkVisitor& visit, const WalkErrorPolicy& on_error);

}  // namespace bk::storage
