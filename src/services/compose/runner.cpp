#include "services/compose/runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/json/object.hpp>

#include "base/lines.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/timefmt.h"

namespace bk::compose {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CommandResult& r) {
  boost::json::object o;
  o["stdout"] = r.Stdout;
  o["stderr"] = r.Stderr;
  o["exitCode"] = r.ExitCode;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StreamEvent& e) {
  boost::json::object o;
  o["line"] = e.Line;
  o["stream"] = e.Stream;
  o["timestamp"] = e.Timestamp;
  jv = std::move(o);
}

namespace internal {

Error composeCommandError(const Error& failure, std::string_view stderr_text) {
  std::string text = str::TrimSpace(stderr_text);
  if (text.empty()) text = failure.message;
  std::string lower = str::ToLower(text);
  bool missing_program = failure.Is(ErrorKind::kNotFound) &&
                         str::Contains(failure.message, "executable file not found");
  if (missing_program || str::Contains(lower, "executable file not found")) {
    return Error("docker CLI is not available");
  }
  // Without the plugin the CLI also refuses the first option of the compose
  // command line as one of its own: "unknown shorthand flag: 'f' in -f".
  if (str::Contains(lower, "docker: 'compose' is not a docker command") ||
      (str::Contains(lower, "unknown command") && str::Contains(lower, "compose")) ||
      str::Contains(lower, "unknown shorthand flag: 'f' in -f")) {
    return Error("docker compose plugin is not available");
  }
  return Error(text, failure.kind);
}

}  // namespace internal

namespace {

std::string nowLocal() { return timefmt::FormatRFC3339Local(static_cast<int64_t>(std::time(nullptr))); }

// Reads one pipe of a streamed command line by line until end of file or
// until wake_fd becomes readable (the context ended). A line longer than
// kMaxLine is passed on in pieces of kMaxLine bytes.
void readLines(int fd, int wake_fd, const char* stream, const LineCallback& on_line,
               const WaitCallback& before_wait) {
  lines::Splitter splitter(DockerComposeRunner::kMaxLine, lines::Overlong::kCut);
  auto emit = [&](std::string_view line) { on_line(StreamEvent{std::string(line), stream, nowLocal()}); };
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    nfds_t n = wake_fd >= 0 ? 2 : 1;
    if (before_wait && ::poll(fds, 1, 0) == 0) before_wait();
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 2 && (fds[1].revents & POLLIN)) return;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (got == 0) break;
    (void)splitter.Feed(std::string_view(buf, static_cast<size_t>(got)), emit);  // kCut never fails
  }
  splitter.Finish(emit);
  if (before_wait) before_wait();
}

}  // namespace

CommandOutcome DockerComposeRunner::Run(const ContextPtr& ctx, const std::string& dir, const std::string&,
                                        const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = program_;
  cmd.args = args;
  cmd.dir = dir;
  proc::Output out = proc::Run(ctx, cmd);
  CommandOutcome outcome;
  outcome.result.Stdout = std::move(out.out);
  outcome.result.Stderr = std::move(out.err);
  outcome.result.ExitCode = out.error ? out.exit_code : 0;  // -1: killed or not started
  if (out.error) outcome.error = internal::composeCommandError(*out.error, outcome.result.Stderr);
  return outcome;
}

Status DockerComposeRunner::Stream(const ContextPtr& ctx, const std::string& dir, const std::string&,
                                   const LineCallback& on_line, const WaitCallback& before_wait,
                                   const std::vector<std::string>& args) {
  // The readers also stop when the context ends, even if some process
  // outside the killed group still holds the pipes open.
  // Declared first, closed last: after the registration that writes to it.
  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.ok()) return Fail("eventfd: " + ErrnoText(errno));
  const int wake = wake_fd.get();
  Context::Registration wake_on_done;
  if (ctx) {
    wake_on_done = ctx->OnDone([wake] {
      uint64_t one = 1;
      ssize_t ignored = ::write(wake, &one, sizeof one);
      (void)ignored;
    });
  }

  proc::Command cmd;
  cmd.program = program_;
  cmd.args = args;
  cmd.dir = dir;
  auto child = proc::Child::Start(ctx, cmd);
  if (!child) return Fail(child.error());
  int out_fd = (*child)->StdoutFd();
  int err_fd = (*child)->StderrFd();
  // Standard error is read on this thread, standard output on another.
  auto out_reader = Thread::Start([&] { readLines(out_fd, wake, "stdout", on_line, before_wait); });
  if (!out_reader) {
    (*child)->Kill();
    (void)(*child)->Wait();
    return Fail(out_reader.error());
  }
  readLines(err_fd, wake, "stderr", on_line, before_wait);
  out_reader->join();
  Status waited = (*child)->Wait();
  wake_on_done.Release();
  if (!waited) return Fail(internal::composeCommandError(waited.error(), ""));
  return {};
}

std::pair<bool, std::string> CheckComposeCLI(const ContextPtr& ctx) {
  if (!proc::LookPath("docker")) return {false, "docker CLI is not available"};
  proc::Command cmd;
  cmd.program = "docker";
  cmd.args = {"compose", "version"};
  proc::Output out = proc::Run(ctx, cmd, 64 * 1024);
  if (!out.ok()) return {false, "docker compose plugin is not available"};
  return {true, "available"};
}

}  // namespace bk::compose
