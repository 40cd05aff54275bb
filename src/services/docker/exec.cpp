#include "services/docker/exec.h"

#include <algorithm>
#include <chrono>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"

namespace bk::docker {

Result<ExecStream> ExecTerminal(const ContextPtr& ctx, const std::string& containerId, std::vector<std::string> cmd,
                                bool tty, uint32_t rows, uint32_t cols) {
  if (cmd.empty()) cmd = {"/bin/sh"};
  if (rows == 0) rows = 24;
  if (cols == 0) cols = 80;

  auto client = Connect(ctx);
  if (!client) return Fail(client.error());
  EngineClient& c = **client;

  boost::json::array console_size{rows, cols};
  boost::json::object create;
  create["User"] = "";
  create["Privileged"] = false;
  create["Tty"] = tty;
  create["ConsoleSize"] = console_size;
  create["AttachStdin"] = true;
  create["AttachStderr"] = true;
  create["AttachStdout"] = true;
  create["Detach"] = false;
  create["DetachKeys"] = "";
  create["Env"] = nullptr;
  create["WorkingDir"] = "";
  create["Cmd"] = json::StringList(cmd);
  boost::json::value create_body = create;
  auto created =
      c.DoJSON(ctx, "POST", "/containers/" + url::PathEscape(containerId) + "/exec", {}, &create_body);
  if (!created) {
    c.Close();
    return Fail(created.error());
  }
  std::string exec_id;
  if (created->is_object()) exec_id = json::GetString(created->get_object(), "Id");
  if (exec_id.empty()) {
    c.Close();
    return Fail("exec create: the Engine returned no exec id");
  }

  boost::json::object start;
  start["Detach"] = false;
  start["Tty"] = tty;
  start["ConsoleSize"] = console_size;
  boost::json::value start_body = start;
  std::string exec_path = "/exec/" + url::PathEscape(exec_id);
  auto stream = c.Hijack(ctx, "POST", exec_path + "/start", {}, &start_body);
  if (!stream) {
    c.Close();
    return Fail(stream.error());
  }

  // Older Engines size the console only through a resize; a failed resize
  // leaves the default size and the session goes on.
  if (tty && VersionLess(c.Version(), "1.42")) {
    (void)c.Do(ctx, "POST", exec_path + "/resize",
               {{"h", std::to_string(rows)}, {"w", std::to_string(cols)}});
  }
  c.Close();
  return ExecStream{std::move(*stream), exec_id};
}

Status ResizeExec(const ContextPtr& ctx, const std::string& exec_id, uint32_t rows, uint32_t cols) {
  auto client = Connect(ctx);
  if (!client) return Fail(client.error());
  auto done = (*client)->Do(ctx, "POST", "/exec/" + url::PathEscape(exec_id) + "/resize",
                            {{"h", std::to_string(rows)}, {"w", std::to_string(cols)}});
  (*client)->Close();
  if (!done) return Fail(done.error());
  return {};
}

namespace internal {

std::optional<int64_t> SessionOf(const std::string& proc_root, int64_t pid) {
  auto stat = files::ReadFile(proc_root + "/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
  // the fields are counted from its closing parenthesis.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = str::Fields(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 4) return std::nullopt;
  auto sid = str::ParseInt(fields[3]);
  if (!sid) return std::nullopt;
  return *sid;
}

std::vector<int64_t> SessionMembers(const std::string& proc_root, int64_t sid, const std::string& container_id) {
  std::vector<int64_t> out;
  if (sid <= 0 || container_id.empty()) return out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = str::ParseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    if (SessionOf(proc_root, *pid) != sid) continue;
    auto cgroup = files::ReadFile(proc_root + "/" + std::to_string(*pid) + "/cgroup", 1u << 20);
    if (cgroup && str::Contains(*cgroup, container_id)) out.push_back(*pid);
  }
  ::closedir(dir);
  return out;
}

bool ProcessMatches(const std::string& proc_root, int64_t pid, const std::vector<std::string>& argv,
                    const std::string& container_id) {
  if (pid <= 0 || container_id.empty()) return false;
  std::string dir = proc_root + "/" + std::to_string(pid);
  auto cmdline = files::ReadFile(dir + "/cmdline", 1u << 20);
  if (!cmdline) return false;
  std::string want;
  for (const auto& a : argv) want.append(a).push_back('\0');
  if (*cmdline != want) return false;
  auto cgroup = files::ReadFile(dir + "/cgroup", 1u << 20);
  return cgroup && str::Contains(*cgroup, container_id);
}

}  // namespace internal

namespace {

// How long the process of an exec that was just started may take to run
// as its command.
constexpr auto kStartingGrace = std::chrono::seconds(3);

struct ExecState {
  bool running = false;
  int64_t pid = 0;
  std::vector<std::string> argv;
  std::string container;
};

Result<ExecState> InspectExec(EngineClient& c, const ContextPtr& ctx, const std::string& exec_id) {
  auto doc = c.DoJSON(ctx, "GET", "/exec/" + url::PathEscape(exec_id) + "/json");
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("exec inspect: the Engine's answer is not an object");
  const auto& o = doc->get_object();
  ExecState st;
  st.running = json::GetBool(o, "Running");
  st.pid = json::GetInt(o, "Pid");
  st.container = json::GetString(o, "ContainerID");
  if (const auto* pc = json::GetObject(o, "ProcessConfig")) {
    st.argv.push_back(json::GetString(*pc, "entrypoint"));
    if (const auto* args = json::GetArray(*pc, "arguments")) {
      for (const auto& a : *args) st.argv.push_back(a.is_string() ? std::string(a.get_string()) : "");
    }
  }
  return st;
}

}  // namespace

// Sends sig to each member of the session that is still one when it is
// held: the pidfd pins the process, so a pid reused after the check
// receives nothing.
void SignalSession(const std::string& proc_root, int64_t sid, const std::string& container, int sig) {
  for (int64_t pid : internal::SessionMembers(proc_root, sid, container)) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    auto members = internal::SessionMembers(proc_root, sid, container);
    if (std::find(members.begin(), members.end(), pid) != members.end()) {
      ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    }
    ::close(fd);
  }
}

Result<ExecEnd> EndExec(const ContextPtr& ctx, const std::string& exec_id, std::chrono::milliseconds grace) {
  auto client = Connect(ctx);
  if (!client) return Fail(client.error());
  auto st = InspectExec(**client, ctx, exec_id);
  if (!st) return Fail(st.error());
  const std::string proc_root = "/proc";
  // A process started a moment ago (its client gone right after the
  // upgrade) may not run yet (no pid), or may still be the runtime's init
  // rather than the command: it is looked at again for a while.
  const auto settle_by = std::chrono::steady_clock::now() + kStartingGrace;
  while (std::chrono::steady_clock::now() < settle_by) {
    bool settled = st->running ? internal::ProcessMatches(proc_root, st->pid, st->argv, st->container) : st->pid > 0;
    if (settled || !ctx) break;
    if (ctx->WaitFor(std::chrono::milliseconds(50))) return Fail(*ctx->Err());
    st = InspectExec(**client, ctx, exec_id);
    if (!st) return Fail(st.error());
  }
  if (!st->running) return ExecEnd::kNotRunning;
  if (!internal::ProcessMatches(proc_root, st->pid, st->argv, st->container)) return ExecEnd::kNotVisible;
  // A leader of its own session takes its session along. Its session id
  // stays taken, and so cannot name another session, while any member
  // lives. Otherwise the process alone is signalled.
  const bool leads = internal::SessionOf(proc_root, st->pid) == st->pid;
  auto gone = [&] {
    return leads ? internal::SessionMembers(proc_root, st->pid, st->container).empty()
                 : !internal::ProcessMatches(proc_root, st->pid, st->argv, st->container);
  };
  auto signal = [&](int sig) {
    if (leads) {
      SignalSession(proc_root, st->pid, st->container, sig);
    } else {
      ::kill(static_cast<pid_t>(st->pid), sig);
    }
  };
  signal(SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (gone()) return ExecEnd::kHungUp;
    if (ctx && ctx->WaitFor(std::chrono::milliseconds(50))) return Fail(*ctx->Err());
  }
  if (gone()) return ExecEnd::kHungUp;
  signal(SIGKILL);
  return ExecEnd::kKilled;
}

}  // namespace bk::docker
