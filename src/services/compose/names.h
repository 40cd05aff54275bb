// The name rules of the compose store: which project names and compose file
// names are accepted, checked before any path is formed from them, and the
// conventional compose file names in their order of preference.
#pragma once

#include <array>
#include <string_view>

namespace bk::compose {

// The conventional compose file names, the preferred first: the primary
// file of a project folder, and of an imported directory, is the first of
// these present.
inline constexpr std::array<std::string_view, 4> kConventionalNames = {
    "compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"};

// A project name: trimmed, not empty, not "." or "..", only
// [A-Za-z0-9_.-].
bool validName(std::string_view name);
// Trimmed: not empty, no directory part, ending in .yaml or .yml (any case).
bool isComposeFileName(std::string_view name);
// isComposeFileName, and the name as given has no directory part, no ".."
// and no NUL byte.
bool validComposeFileName(std::string_view name);

}  // namespace bk::compose
