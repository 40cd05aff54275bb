// Where the compose runtime builds its command lines: every command runs in
// the project's directory as
//   docker compose -f FILE... -p NAME ARGS...
// with the project's compose files in order, and the log arguments are
// formed here from the request's options. Nothing here runs a command.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "services/compose/project.h"
#include "services/compose/store.h"

namespace bk::compose {

// A command line for the runner: the working directory and the arguments
// after the program ("compose", "-f", ...).
struct CommandLine {
  std::string dir;
  std::vector<std::string> args;
};

// The project's command line with args appended. The -f paths are absolute
// (a relative data directory is resolved against the current directory,
// since the tool reads them relative to the project directory it runs in).
// Fails with the store's error for an invalid project or file name.
Result<CommandLine> composeCommandLine(const Store& store, const Project& project,
                                       const std::vector<std::string>& args);

// "logs" "--tail" T ["--since" S] ["--timestamps"] ["-f"] [SERVICE]: the
// tail defaults to "200", blank values are left out, and a service name
// that reads as an option goes after "--".
std::vector<std::string> composeLogArgs(const std::string& service, const std::string& tail,
                                        const std::string& since, bool timestamps, bool follow);

}  // namespace bk::compose
