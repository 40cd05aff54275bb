#include "services/auth/session.h"

#include <boost/json/object.hpp>

#include "common/json.h"
#include "common/process.h"
#include "common/strings.h"

namespace bk::auth {

bool ubusSessionValidator::ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& session_id) {
  std::string id = str::TrimSpace(session_id);
  // The session service's built-in anonymous session is how clients that
  // have not logged in talk to it; it never stands for a login.
  if (id.empty() || id == kAnonymousSession) return false;
  auto limited = Context::WithTimeout(ctx ? ctx : Context::Background(), std::chrono::seconds(2));
  boost::json::object arg;
  arg["ubus_rpc_session"] = id;
  proc::Command cmd{binary_, {"call", "session", "get", json::Marshal(arg)}, "", {}, std::nullopt};
  auto out = proc::Run(limited, cmd, 1u << 20);
  limited->Cancel();
  if (!out.ok()) return false;
  return sessionHasLogin(out.out);
}

bool sessionHasLogin(std::string_view answer) {
  auto doc = json::Parse(answer);
  if (!doc || !doc->is_object()) return false;
  const auto* values = doc->as_object().if_contains("values");
  if (!values || !values->is_object()) return false;
  const auto* user = values->as_object().if_contains("username");
  return user && user->is_string() && !str::TrimSpace(user->as_string()).empty();
}

}  // namespace bk::auth
