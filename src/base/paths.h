// Lexical path helpers for slash-separated Unix paths; no link is followed
// and the file system is never asked.
//
//   paths::Clean("/mnt//sda1/./docker/")  -> "/mnt/sda1/docker"
//   paths::Join("/data", "state")         -> "/data/state"
#pragma once

#include <string>
#include <string_view>

namespace bk::paths {

// Repeated separators collapse, "." elements go, ".." removes the element
// before it (dropped at the root, kept at the start of a relative path), no
// trailing separator remains except for "/" itself; "" gives ".".
std::string Clean(std::string_view p);
// a + "/" + b, cleaned; empty elements are skipped ("" when both are empty).
std::string Join(std::string_view a, std::string_view b);
// The last element ("/" for the root, "." for "").
std::string Base(std::string_view p);
// Everything but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p);
// The extension of the last element, with its dot; "" when there is none.
std::string Ext(std::string_view p);

}  // namespace bk::paths
