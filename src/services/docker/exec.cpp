#include "services/docker/exec.h"

#include <signal.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/url.h"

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

namespace internal {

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

Result<ExecEnd> EndExec(const ContextPtr& ctx, const std::string& exec_id, std::chrono::milliseconds grace) {
  auto client = Connect(ctx);
  if (!client) return Fail(client.error());
  auto st = InspectExec(**client, ctx, exec_id);
  if (!st) return Fail(st.error());
  if (!st->running) return ExecEnd::kNotRunning;
  const std::string proc_root = "/proc";
  if (!internal::ProcessMatches(proc_root, st->pid, st->argv, st->container)) return ExecEnd::kNotVisible;
  ::kill(static_cast<pid_t>(st->pid), SIGHUP);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!internal::ProcessMatches(proc_root, st->pid, st->argv, st->container)) return ExecEnd::kHungUp;
    if (ctx && ctx->WaitFor(std::chrono::milliseconds(50))) return Fail(*ctx->Err());
  }
  if (!internal::ProcessMatches(proc_root, st->pid, st->argv, st->container)) return ExecEnd::kHungUp;
  ::kill(static_cast<pid_t>(st->pid), SIGKILL);
  return ExecEnd::kKilled;
}

}  // namespace bk::docker
