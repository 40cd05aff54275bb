// Interactive processes in containers (the terminal): an exec instance with
// standard input, output and error attached, its Engine connection taken
// over as a raw two-way stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "services/docker/engine_client.h"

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
struct ExecStream {
  std::unique_ptr<HijackedConn> stream;
  std::string exec_id;
};
Result<ExecStream> ExecTerminal(const ContextPtr& ctx, const std::string& containerId, std::vector<std::string> cmd,
                                bool tty, uint32_t rows, uint32_t cols);

// Sets the console size of a TTY exec instance (POST /exec/{id}/resize).
// Errors are the Engine's or the connection's.
Status ResizeExec(const ContextPtr& ctx, const std::string& exec_id, uint32_t rows, uint32_t cols);

// What EndExec found and did.
enum class ExecEnd {
  kNotRunning,  // the process had ended already
  kHungUp,      // it ended after SIGHUP
  kKilled,      // it needed SIGKILL
  kNotVisible,  // it runs, but not as a process this server can see (a
                // remote Engine, another pid namespace): left running
};

// Ends the process of an exec instance that still runs. The Engine keeps a
// TTY exec running when its client goes away, so a closed terminal would
// otherwise leave its shell behind, and a shell without a TTY that dies
// of SIGHUP leaves its foreground child. The Engine names the process's
// host pid; the exec runs as the leader of its own session, so everything
// it started shares that session id (when it leads a session; otherwise
// it alone is signalled). Signalled are the processes of that
// session in the exec's container, and only while this server sees the
// leader under that pid with the exec's command line in the container:
// SIGHUP to all of them, then SIGKILL to those still there after `grace`.
// Each process is held through a pidfd while it is checked and signalled,
// so a pid reused in between is never hit.
Result<ExecEnd> EndExec(const ContextPtr& ctx, const std::string& exec_id,
                        std::chrono::milliseconds grace = std::chrono::seconds(2));

namespace internal {
// True when /proc/<pid> (under proc_root) is a process whose arguments are
// exactly argv and whose cgroup names the container.
bool ProcessMatches(const std::string& proc_root, int64_t pid, const std::vector<std::string>& argv,
                    const std::string& container_id);
// The session id of /proc/<pid> (the sixth field of its stat); nothing
// when it cannot be read.
std::optional<int64_t> SessionOf(const std::string& proc_root, int64_t pid);
// The processes under proc_root in session `sid` whose cgroup names the
// container, the leader included.
std::vector<int64_t> SessionMembers(const std::string& proc_root, int64_t sid, const std::string& container_id);
}  // namespace internal

}  // namespace bk::docker
