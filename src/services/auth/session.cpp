/*
 * Decides whether an OpenWrt session id stands for a logged-in user and what it may do, by running
 * the configured binary as "call session get" and "call session access" and reading the JSON it
 * prints. All checks for one request share a single timeout derived from the caller's context. Any
 * failed command, unparsable answer or unexpected shape counts as no login or no access.
 */
#include "services/auth/session.h"

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace bk::auth {
namespace {

// Runs `binary call session METHOD ARG`; its standard output when it
// succeeded.
std::optional<std::string> CallSession(const proc::CommandRunner& runner, const ContextPtr& ctx,
                                       const std::string& binary, const char* method,
                                       const boost::json::object& arg) {
  auto out = runner.Output(ctx, binary, {"call", "session", method, json::Marshal(arg)});
  // The command's error is dropped; callers treat a failed call exactly like a refusal.
  if (!out) return std::nullopt;
  return std::move(*out);
}

bool HasAccess(const proc::CommandRunner& runner, const ContextPtr& ctx, const std::string& binary,
               const std::string& id, const std::string& group,
               const char* function) {
  boost::json::object arg;
  arg["ubus_rpc_session"] = id;
  arg["scope"] = "access-group";
  arg["object"] = group;
  arg["function"] = function;
  auto out = CallSession(runner, ctx, binary, "access", arg);
  // Access to the function in the ACL group is granted only when the answer's "access" is the
  // boolean true.
  return out && sessionAccessGranted(*out);
}

bool IsLogin(const proc::CommandRunner& runner, const ContextPtr& ctx, const std::string& binary,
             const std::string& id) {
  // The session service's built-in anonymous session is how clients that
  // have not logged in talk to it; it never stands for a login.
  if (id.empty() || id == kAnonymousSession) return false;
  boost::json::object arg;
  arg["ubus_rpc_session"] = id;
  auto out = CallSession(runner, ctx, binary, "get", arg);
  return out && sessionHasLogin(*out);
}

}  // namespace

bool UbusSessionValidator::ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& session_id) {
  std::string id = str::TrimSpace(session_id);
  if (id.empty() || id == kAnonymousSession) return false;
  // A null context falls back to Background so the timeout still applies; the limit covers every
  // command of this check together.
  auto limited = Context::WithTimeout(ctx ? ctx : Context::Background(), timeout_);
  bool ok = IsLogin(*runner_, limited, binary_, id);
  limited->Cancel();
  return ok;
}

SessionRights UbusSessionValidator::Rights(const ContextPtr& ctx, const std::string& session_id) {
  std::string id = str::TrimSpace(session_id);
  if (id.empty() || id == kAnonymousSession) return SessionRights::NoLogin;
  auto limited = Context::WithTimeout(ctx ? ctx : Context::Background(), timeout_);
  SessionRights rights = SessionRights::NoLogin;
  if (IsLogin(*runner_, limited, binary_, id)) {
    // Write is asked first and wins without a read check; a login with neither right gets
    // NoRights, which differs from NoLogin.
    if (HasAccess(*runner_, limited, binary_, id, acl_group_, "write")) {
      rights = SessionRights::Write;
    } else if (HasAccess(*runner_, limited, binary_, id, acl_group_, "read")) {
      rights = SessionRights::Read;
    } else {
      rights = SessionRights::NoRights;
    }
  }
  limited->Cancel();
  return rights;
}

bool sessionHasLogin(std::string_view answer) {
  auto doc = json::Parse(answer);
  if (!doc || !doc->is_object()) return false;
  const auto* values = doc->as_object().if_contains("values");
  if (!values || !values->is_object()) return false;
  const auto* user = values->as_object().if_contains("username");
  // An answer like {"values":{"username":"u"}} is a login; a missing, non-string or blank username
  // is not.
  return user && user->is_string() && !str::TrimSpace(user->as_string()).empty();
}

bool sessionAccessGranted(std::string_view answer) {
  auto doc = json::Parse(answer);
  if (!doc || !doc->is_object()) return false;
  const auto* access = doc->as_object().if_contains("access");
  // The string "true" or a number does not count; only a JSON boolean true does.
  return access && access->is_bool() && access->as_bool();
}

}  // namespace bk::auth
