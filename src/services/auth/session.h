// The LuCI session check: whether a session id stands for a logged-in user
// of the router, asked of its ubus session service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"

namespace bk::auth {

// Decides whether a LuCI session id is valid.
class OpenWrtSessionValidator {
 public:
  virtual ~OpenWrtSessionValidator() = default;
  virtual bool ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& session_id) = 0;
};

// The id of the session service's built-in anonymous session (32 zeros).
inline constexpr std::string_view kAnonymousSession = "00000000000000000000000000000000";

// The default validator: runs `binary call session get {"ubus_rpc_session":ID}`
// with a 2-second limit; valid only for exit status 0 and a JSON object on
// standard output that shows a logged-in user (sessionHasLogin). The
// anonymous session is refused without asking.
class ubusSessionValidator : public OpenWrtSessionValidator {
 public:
  explicit ubusSessionValidator(std::string binary) : binary_(std::move(binary)) {}
  bool ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& session_id) override;

 private:
  std::string binary_;
};

// True when a `session get` answer carries a non-empty string "username"
// among its "values", which LuCI's login sets.
bool sessionHasLogin(std::string_view answer);

}  // namespace bk::auth
