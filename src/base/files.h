// Whole-file helpers. Errors read "op PATH: cause", e.g.
// "open /x/y: no such file or directory" (kind kNotFound for a missing path).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace bk::files {

// Reads a whole file, refusing one larger than max_size.
Result<std::string> ReadFile(const std::string& path, size_t max_size = 64u << 20);

// Reads a whole regular file `name` of the open directory `dirfd` without
// following a link: a link is refused ("open D/N: is a symbolic link", kind
// kInvalid), so is anything that is not a regular file. `shown` is the
// directory as errors name it.
Result<std::string> ReadFileAt(int dirfd, const std::string& shown, const std::string& name,
                               size_t max_size = 64u << 20);

// Creates the new file `name` in the open directory `dirfd` (never through a
// link, never over an existing entry) with the given contents and mode, and
// flushes it to disk. On failure (a full disk) the new file is removed.
Status WriteNewFileAt(int dirfd, const std::string& shown, const std::string& name, std::string_view data,
                      mode_t mode);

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
