// Whole-file helpers. Errors read "op PATH: cause", e.g.
// "open /x/y: no such file or directory" (kind kNotFound for a missing path).
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace bk::files {

// Reads a whole file, refusing one larger than max_size.
Result<std::string> ReadFile(const std::string& path, size_t max_size = 64u << 20);

// Writes a whole file so that readers and crashes see either the old or the
// new contents: a temp file in the same directory, fsync, rename, fsync of
// the directory. A new file gets `mode`; an existing one keeps its mode.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// True when a file-status query of the path succeeds.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);

// Creates a directory and its parents (like mkdir -p) with the given mode.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace bk::files
