#include "services/docker/exec.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/http/request.h"
#include "common/json.h"

namespace bk::docker {

Result<std::unique_ptr<HijackedConn>> ExecTerminal(const ContextPtr& ctx, const std::string& containerId,
                                                   std::vector<std::string> cmd, bool tty, uint32_t rows,
                                                   uint32_t cols) {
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
      c.DoJSON(ctx, "POST", "/containers/" + http::PathEscape(containerId) + "/exec", {}, &create_body);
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
  std::string exec_path = "/exec/" + http::PathEscape(exec_id);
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
  return std::move(*stream);
}

}  // namespace bk::docker
