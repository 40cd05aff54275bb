// The data copy of a migration: the whole data-root tree to the target,
// every entry recreated as what it is (files, directories, links, devices
// and overlay whiteouts, named pipes, sockets) with its owner, full mode,
// nanosecond times and extended attributes, hard links kept as links and
// holes kept as holes. Every call works relative to directory descriptors
// opened without following links, so no path is resolved twice and no link
// is followed below the roots. The source is only read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace bk::storage {

// Running totals of a copy: bytes of file content (holes included, and a
// hard-linked file's size once per name, as a walk that sums sizes counts
// them) and entries other than directories (files, links, devices, pipes,
// sockets, each name of a hard-linked file) written so far.
struct CopyTotals {
  uint64_t Bytes = 0;
  uint64_t Files = 0;
};
// Called on the copying thread after every chunk and every finished entry.
using CopyProgressFn = std::function<void(const CopyTotals&)>;

// Copies the tree at source into target (created with parents, 0755; an
// existing directory is fine; a link there is refused). The source root may
// be reached through a link; nothing below it is followed. Walks the source
// in byte order of names, directories before their contents; the first error
// stops the copy and is returned ("op PATH: cause"). Each entry keeps its
// type, contents (holes stay holes), device number, owner and group, full
// mode (set-user-ID, set-group-ID and sticky included, never reduced by the
// umask), access and modification times to the nanosecond and every
// extended attribute (trusted.*, security.*, user.*, POSIX ACLs); names of
// one inode become hard links of one copy. The target root takes the source
// root's owner, mode, attributes and times. Directories stay 0700 while
// they are filled; times of a directory are set after its contents. At the
// end the target's file system is flushed to stable storage. Entries of any
// other type fail with "unsupported data-root entry PATH". A target that
// resolves to a place inside the source is refused before anything is
// written. Needs the privileges to set owners, make device nodes and write
// trusted.* attributes (root) wherever the source holds such entries.
bk::Status copyDir(const std::string& source, const std::string& target, const CopyProgressFn& progress = {});

// As copyDir, into the directory already open at target_dir (named target
// in errors and judged by it for overlap): nothing resolves the target's
// path again, so a link swapped in its place is never followed. The
// descriptor stays the caller's.
bk::Status copyDirInto(const std::string& source, int target_dir, const std::string& target,
                       const CopyProgressFn& progress = {});

// ---- helpers, exposed for tests ----
namespace internal {

// Copies the contents of one regular file to a new one: the parent is
// created (0755), the destination is created exclusively with perm (an
// existing one fails the copy), all bytes are copied (holes kept) and
// flushed to stable storage. Errors read "op PATH: cause". bytes_done is
// called with the bytes written so far, after each chunk.
bk::Status copyFile(const std::string& source, const std::string& destination, mode_t perm,
                    const std::function<void(uint64_t bytes_done)>& bytes_done = {});

}  // namespace internal

}  // namespace bk::storage
