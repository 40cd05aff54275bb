// Running host programs: program and arguments as separate items, never a
// shell. A child is started in a process group of its own and the whole
// group is killed (SIGKILL) when its context ends, so that helpers it starts
// (a CLI plugin, say) go too and its pipes reach end of file.
//
// Error texts follow the conventions users of such tools know:
//   "exec: \"NAME\": executable file not found in $PATH"  (missing program)
//   "exit status N"                                       (non-zero exit)
//   "signal: killed"                                      (killed by a signal)
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace bk::proc {

struct Command {
  std::string program;  // a name found on PATH, or a path
  std::vector<std::string> args;
  std::string dir;               // working directory; empty: this process's
  std::vector<std::string> env;  // "K=V" entries added to this process's environment
  std::optional<std::string> input;  // written to standard input; none: /dev/null
};

struct Output {
  std::string out;      // standard output
  std::string err;      // standard error
  int exit_code = 0;    // -1 when killed by a signal or not started
  std::optional<Error> error;  // start failure, "exit status N" or "signal: killed"
  bool started = false;        // false when the program could not be started
  bool ok() const { return !error.has_value(); }
};

// Finds an executable: a name with a '/' is taken as it is; otherwise each
// directory of PATH is tried. Missing: "exec: \"NAME\": executable file not
// found in $PATH".
Result<std::string> LookPath(const std::string& name);

// Runs the command to its end, capturing both outputs (each at most
// max_output bytes; the rest is read and dropped).
Output Run(const ContextPtr& ctx, const Command& cmd, size_t max_output = 64u << 20);

// A started child whose standard output and standard error are pipes, for
// reading on threads of the caller's choosing (lines: base/lines.h).
class Child {
 public:
  // Starts the command; the child is killed when ctx ends.
  static Result<std::unique_ptr<Child>> Start(const ContextPtr& ctx, const Command& cmd);
  ~Child();  // kills and reaps a child still running; closes the pipes
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int StdoutFd() const { return out_.get(); }
  int StderrFd() const { return err_.get(); }
  // Waits for the child to end. Ok for status 0, else "exit status N" or
  // "signal: killed".
  Status Wait();
  // Exit status after Wait; -1 when killed by a signal.
  int ExitCode() const { return exit_code_; }
  void Kill();
  int Pid() const { return pid_; }

  struct Shared;  // the pid and its reaped flag, shared with the kill interrupt

 private:
  Child() = default;
  int pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
  int exit_code_ = -1;
  std::shared_ptr<Shared> shared_;
  Context::Registration kill_on_done_;
};

}  // namespace bk::proc
