// The data copy of a migration: the whole data-root tree to the target,
// every file created exclusively and flushed to stable storage before the
// next, links recreated with their text, special files refused. The source
// is only read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace bk::storage {

// Running totals of a copy: bytes of file content and entries other than
// directories (files and links) written so far.
struct CopyTotals {
  uint64_t Bytes = 0;
  uint64_t Files = 0;
};
// Called on the copying thread after every chunk and every finished entry.
using CopyProgressFn = std::function<void(const CopyTotals&)>;

// Copies the tree at source into target (created with parents, 0755; an
// existing directory is fine). Walks the source in byte order of names,
// directories before their contents, links not followed; the first error
// stops the copy and is returned. Directories keep their permission bits,
// regular files their bits and contents, links their text; any other entry
// fails with "unsupported data-root entry PATH". A target that resolves to a
// place inside the source is refused before anything is written.
bk::Status copyDir(const std::string& source, const std::string& target, const CopyProgressFn& progress = {});

// ---- helpers, exposed for tests ----
namespace internal {

// Copies one regular file: the parent is created (0755), the destination is
// created exclusively with perm (an existing one fails the copy), all bytes
// are copied and flushed to stable storage. Errors read "op PATH: cause".
// bytes_done is called with the bytes written so far, after each chunk.
bk::Status copyFile(const std::string& source, const std::string& destination, mode_t perm,
                    const std::function<void(uint64_t bytes_done)>& bytes_done = {});

}  // namespace internal

}  // namespace bk::storage
