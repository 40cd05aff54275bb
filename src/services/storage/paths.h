// Lexical rules about data-root paths: cleaning, sameness, overlap and the
// protected system paths. No link is followed; see resolvedPath for the one
// helper that asks the file system.
#pragma once

#include <string>
#include <string_view>

namespace bk::storage {

// Trimmed and cleaned when absolute; "" for an empty or relative path.
std::string cleanAbs(std::string_view p);
// Equal after cleaning.
bool samePath(std::string_view a, std::string_view b);
// One path equals the other or lies beneath it, after cleaning:
// "/mnt/a" and "/mnt/a/b" overlap, "/mnt/a" and "/mnt/ab" do not.
bool pathsOverlap(std::string_view a, std::string_view b);
// p equals dir or lies beneath it, after cleaning; every absolute path lies
// within "/".
bool pathWithin(std::string_view p, std::string_view dir);
// The cleaned path is one of the protected system paths ("/", "/etc",
// "/var", ...); a path below one of them is not protected.
bool dangerousTarget(std::string_view p);
// Why a data-root may not live at or below the cleaned path p: "" for a
// place that is fine, else the issue text of the system location holding
// it (temporary directories the service does not see, runtime directories
// held in memory, the system's own trees).
std::string systemLocation(std::string_view p);

// The absolute path with every link of its existing part resolved: the
// longest existing prefix goes through realpath, the missing rest is kept
// as written. "" for a relative path. Used to see through links that make
// two lexically distinct paths the same place.
std::string resolvedPath(std::string_view p);

}  // namespace bk::storage
