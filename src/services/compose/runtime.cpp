#include "services/compose/runtime.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include <boost/json/array.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace bk::compose {

namespace {

std::string nowLocal() { return timefmt::FormatRFC3339Local(static_cast<int64_t>(std::time(nullptr))); }

// Reads one pipe of a streamed command line by line until end of file or
// until wake_fd becomes readable (the context ended). A line longer than
// max_line is passed on cut to max_line bytes; the rest of it is dropped.
void readLines(int fd, int wake_fd, size_t max_line, const char* stream, const LineCallback& on_line) {
  std::string pending;
  bool dropping = false;  // inside the tail of an over-long line
  auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(StreamEvent{std::string(line), stream, nowLocal()});
  };
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    nfds_t n = wake_fd >= 0 ? 2 : 1;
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
    std::string_view chunk(buf, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!dropping) {
        size_t room = max_line - pending.size();
        pending.append(part.substr(0, std::min(room, part.size())));
        if (part.size() > room) {
          emit(pending);
          pending.clear();
          dropping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping) emit(pending);
      pending.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty() && !dropping) emit(pending);
}

}  // namespace

// ---- records ----

boost::json::value ToJSON(const CommandResult& r) {
  boost::json::object o;
  o["stdout"] = r.Stdout;
  o["stderr"] = r.Stderr;
  o["exitCode"] = r.ExitCode;
  return o;
}

boost::json::value ToJSON(const StreamEvent& e) {
  boost::json::object o;
  o["line"] = e.Line;
  o["stream"] = e.Stream;
  o["timestamp"] = e.Timestamp;
  return o;
}

// ---- helpers ----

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

std::vector<std::string> composeLogArgs(const std::string& service, const std::string& tail,
                                        const std::string& since, bool timestamps, bool follow) {
  std::vector<std::string> args = {"logs", "--tail"};
  std::string t = str::TrimSpace(tail);
  args.push_back(t.empty() ? "200" : t);
  std::string s = str::TrimSpace(since);
  if (!s.empty()) {
    args.push_back("--since");
    args.push_back(s);
  }
  if (timestamps) args.push_back("--timestamps");
  if (follow) args.push_back("-f");
  std::string svc = str::TrimSpace(service);
  if (!svc.empty()) {
    // A service name is never an option of the tool.
    if (svc.starts_with("-")) args.push_back("--");
    args.push_back(svc);
  }
  return args;
}

std::string stringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_bool()) return v->get_bool() ? "true" : "false";
  if (v->is_double()) {
    double d = v->get_double();
    if (std::trunc(d) == d && std::fabs(d) < 1e21) return log::Sprintf("%.0f", d);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return str::TrimSpace(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  }
  return str::TrimSpace(json::Marshal(*v));
}

int64_t intField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    uint64_t u = v->get_uint64();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    auto parsed = str::ParseInt(str::TrimSpace(v->get_string()));
    return parsed ? *parsed : 0;
  }
  return 0;
}

std::vector<Port> parsePublishers(const boost::json::value* field) {
  std::vector<Port> out;
  if (!field || !field->is_array()) return out;
  for (const auto& item : field->get_array()) {
    if (!item.is_object()) continue;
    const auto& o = item.get_object();
    out.push_back(Port{stringField(o, "URL"), intField(o, "TargetPort"), intField(o, "PublishedPort"),
                       stringField(o, "Protocol")});
  }
  return out;
}

std::string normalizeServiceStatus(std::string_view raw) {
  std::string s = str::ToLower(str::TrimSpace(raw));
  if (s.empty()) return s;
  if (str::Contains(s, "running") || s.starts_with("up")) return "running";
  for (const char* state : {"exited", "paused", "restarting", "created", "dead"}) {
    if (str::Contains(s, state)) return state;
  }
  return s;
}

std::string aggregateStatus(const std::vector<Service>& services) {
  if (services.empty()) return "stopped";
  size_t running = 0, ended = 0;
  for (const auto& s : services) {
    std::string st = str::ToLower(s.Status);
    if (st == "running") ++running;
    if (st == "exited" || st == "stopped") ++ended;
  }
  if (running == services.size()) return "running";
  if (running > 0) return "partial";
  if (ended == services.size()) return "exited";
  return "stopped";
}

namespace {

Service serviceFrom(const boost::json::object& o) {
  Service s;
  s.Name = stringField(o, "Service");
  if (s.Name.empty()) s.Name = stringField(o, "Name");
  std::string raw = str::FirstNonEmpty({stringField(o, "State"), stringField(o, "Status")});
  s.RawStatus = raw;
  s.Status = normalizeServiceStatus(raw);
  if (s.Status.empty()) s.Status = "unknown";
  s.ContainerID = str::FirstNonEmpty({stringField(o, "ID"), stringField(o, "ContainerID")});
  s.Image = stringField(o, "Image");
  s.Health = str::ToLower(str::FirstNonEmpty({stringField(o, "Health"), stringField(o, "Healthcheck")}));
  s.ExitCode = intField(o, "ExitCode");
  s.Ports = parsePublishers(o.if_contains("Publishers"));
  if (s.Ports.empty()) s.Ports = parsePublishers(o.if_contains("Ports"));
  return s;
}

}  // namespace

std::vector<Service> parseComposeServices(std::string_view output) {
  std::vector<Service> out;
  std::string text = str::TrimSpace(output);
  if (text.empty()) return out;
  if (text.starts_with("[")) {
    auto doc = json::Parse(text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& item : doc->get_array()) {
      if (item.is_object()) out.push_back(serviceFrom(item.get_object()));
    }
    return out;
  }
  for (const auto& raw_line : str::Split(text, "\n")) {
    std::string line = str::TrimSpace(raw_line);
    if (line.empty()) continue;
    auto doc = json::Parse(line);
    if (!doc || !doc->is_object()) continue;
    out.push_back(serviceFrom(doc->get_object()));
  }
  return out;
}

// ---- DockerComposeRunner ----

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
  if (out.error) outcome.error = composeCommandError(*out.error, outcome.result.Stderr);
  return outcome;
}

Status DockerComposeRunner::Stream(const ContextPtr& ctx, const std::string& dir, const std::string&,
                                   const LineCallback& on_line, const std::vector<std::string>& args) {
  // The readers also stop when the context ends, even if some process
  // outside the killed group still holds the pipes open.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail("eventfd: " + ErrnoText(errno));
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
  if (!child) {
    wake_on_done.Release();
    ::close(wake);
    return Fail(child.error());
  }
  int out_fd = (*child)->StdoutFd();
  int err_fd = (*child)->StderrFd();
  std::thread out_reader([&] { readLines(out_fd, wake, kMaxLine, "stdout", on_line); });
  std::thread err_reader([&] { readLines(err_fd, wake, kMaxLine, "stderr", on_line); });
  out_reader.join();
  err_reader.join();
  Status waited = (*child)->Wait();
  wake_on_done.Release();
  ::close(wake);
  if (!waited) return Fail(composeCommandError(waited.error(), ""));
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

// ---- Runtime ----

Runtime::Runtime(std::shared_ptr<Store> store)
    : Runtime(std::move(store), std::make_shared<DockerComposeRunner>()) {}

Runtime::Runtime(std::shared_ptr<Store> store, std::shared_ptr<CommandRunner> runner)
    : store_(std::move(store)), runner_(std::move(runner)) {}

Result<std::pair<std::string, std::vector<std::string>>> Runtime::commandLine(
    const Project& project, const std::vector<std::string>& args) {
  auto dir = store_->projectDir(project.Name);
  if (!dir) return Fail(dir.error());
  auto files = store_->ComposeFilePaths(project);
  if (!files) return Fail(files.error());
  // The tool runs in the project directory and reads -f paths relative to
  // it, so a relative data directory is resolved against ours first.
  std::string cwd;
  if (!files->empty() && !files->front().starts_with("/")) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) cwd = buf;
  }
  std::vector<std::string> line = {"compose"};
  for (const auto& f : *files) {
    line.push_back("-f");
    line.push_back(cwd.empty() || f.starts_with("/") ? f : paths::Join(cwd, f));
  }
  line.push_back("-p");
  line.push_back(project.Name);
  line.insert(line.end(), args.begin(), args.end());
  return std::pair{*dir, std::move(line)};
}

CommandOutcome Runtime::run(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args) {
  CommandOutcome outcome;
  auto project = store_->Get(ctx, name);
  if (!project) {
    outcome.error = project.error();
    return outcome;
  }
  auto line = commandLine(*project, args);
  if (!line) {
    outcome.error = line.error();
    return outcome;
  }
  return runner_->Run(ctx, line->first, project->Name, line->second);
}

Status Runtime::stream(const ContextPtr& ctx, const std::string& name, const std::vector<std::string>& args,
                       const LineCallback& on_line) {
  auto project = store_->Get(ctx, name);
  if (!project) return Fail(project.error());
  auto line = commandLine(*project, args);
  if (!line) return Fail(line.error());
  return runner_->Stream(ctx, line->first, project->Name, on_line, line->second);
}

Runtime::ProjectStatus Runtime::projectStatus(const ContextPtr& ctx, const Project& project) {
  ProjectStatus st;
  st.status = "unknown";
  auto line = commandLine(project, {"ps", "-a", "--format", "json"});
  if (!line) {
    st.error = line.error();
    return st;
  }
  CommandOutcome out = runner_->Run(ctx, line->first, project.Name, line->second);
  if (!out.ok()) {
    st.error = out.error;
    return st;
  }
  st.services = parseComposeServices(out.result.Stdout);
  st.status = aggregateStatus(st.services);
  return st;
}

Result<std::vector<Project>> Runtime::ListProjects(const ContextPtr& ctx) {
  auto projects = store_->List(ctx);
  if (!projects) return projects;
  for (auto& p : *projects) {
    ProjectStatus st = projectStatus(ctx, p);
    p.Services = std::move(st.services);
    p.Status = st.status;
    if (st.error) {
      p.Status = "error";
      p.StatusMessage = st.error->message;
    }
  }
  return projects;
}

CommandOutcome Runtime::Start(const ContextPtr& ctx, const std::string& name) { return run(ctx, name, {"up", "-d"}); }

CommandOutcome Runtime::Stop(const ContextPtr& ctx, const std::string& name) { return run(ctx, name, {"stop"}); }

CommandOutcome Runtime::Restart(const ContextPtr& ctx, const std::string& name) {
  return run(ctx, name, {"restart"});
}

CommandOutcome Runtime::Recreate(const ContextPtr& ctx, const std::string& name) {
  return run(ctx, name, {"up", "-d", "--force-recreate"});
}

CommandOutcome Runtime::Delete(const ContextPtr& ctx, const std::string& name, bool remove_volumes) {
  std::vector<std::string> args = {"down", "--remove-orphans", "--timeout", "10"};
  if (remove_volumes) args.push_back("--volumes");
  CommandOutcome outcome = run(ctx, name, args);
  if (!outcome.ok()) return outcome;
  if (auto st = store_->Delete(ctx, name); !st) outcome.error = st.error();
  return outcome;
}

CommandOutcome Runtime::Logs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                             const std::string& tail, const std::string& since, bool timestamps, bool follow) {
  return run(ctx, name, composeLogArgs(service, tail, since, timestamps, follow));
}

Status Runtime::StreamLogs(const ContextPtr& ctx, const std::string& name, const std::string& service,
                           const std::string& tail, const std::string& since, bool timestamps,
                           const LineCallback& on_line) {
  return stream(ctx, name, composeLogArgs(service, tail, since, timestamps, true), on_line);
}

Status Runtime::StreamBuild(const ContextPtr& ctx, const std::string& name, const LineCallback& on_line) {
  return stream(ctx, name, {"build", "--progress", "plain"}, on_line);
}

}  // namespace bk::compose
