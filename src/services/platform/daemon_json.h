// The Docker daemon's configuration file (daemon.json) as the systemd
// adapter reads and rewrites it: a JSON object whose keys the back end does
// not manage are carried through a rewrite unchanged.
#pragma once

#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "base/error.h"

namespace bk::platform {

// The configuration file as a map; a missing or empty file is an empty map;
// a read error or content that is not a JSON object is an error.
Result<boost::json::object> readDaemonJSON(const std::string& path);
// Writes the map with two-space indentation, keys sorted at every depth,
// '<' '>' '&' escaped and a trailing line feed. The parent directory is
// created (0755) when missing; the file is replaced atomically (temp file
// beside it, fsync, rename), keeping an existing file's mode, 0644 for a new
// one. A file that is a symbolic link is replaced at its target.
bk::Status writeDaemonJSON(const std::string& path, const boost::json::object& config);
// Held around every read-modify-write of the configuration file so that
// concurrent changes in this process never lose one another's keys.
std::mutex& daemonJSONMutex();

}  // namespace bk::platform
