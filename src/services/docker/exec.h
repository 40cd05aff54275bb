// Interactive processes in containers (the terminal): an exec instance with
// standard input, output and error attached, its Engine connection taken
// over as a raw two-way stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "services/docker/engine.h"

namespace bk::docker {

// Starts `cmd` in the container through exec create and an attached exec
// start, and returns the attached stream: writes go to the process's
// standard input; reads give its output, raw with a TTY and in the
// multiplexed format (see Demultiplex) without. The stream owns the Engine
// connection; closing it closes the process's standard input (the process
// itself is not killed).
//
// An empty cmd runs "/bin/sh"; rows 0 means 24, cols 0 means 80. The console
// size is set at creation; Engines older than API 1.42, which ignore it
// there, get a resize right after the start. `ctx` bounds only the set-up:
// once returned, the stream lives until it is closed. Errors are the
// Engine's ("Error response from daemon: No such container: x") or the
// connection's.
Result<std::unique_ptr<HijackedConn>> ExecTerminal(const ContextPtr& ctx, const std::string& containerId,
                                                   std::vector<std::string> cmd, bool tty, uint32_t rows,
                                                   uint32_t cols);

}  // namespace bk::docker
