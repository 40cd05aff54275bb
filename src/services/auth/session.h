// The LuCI session check: whether a session id stands for a logged-in user
// of the router, and what that user may do in the manager, asked of its
// ubus session service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/command_runner.h"
#include "base/context.h"

namespace bk::auth {

// What a session may do here. NoLogin: not a logged-in user (sent to the
// login); NoRights: logged in, but the ACL group grants neither read nor
// write; Read: may look (GET, HEAD, log streams), never change anything or
// open a terminal; Write: everything.
enum class SessionRights { NoLogin, NoRights, Read, Write };

// Decides whether a LuCI session id is valid and what it may do.
class OpenWrtSessionValidator {
 public:
  virtual ~OpenWrtSessionValidator() = default;
  virtual bool ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& session_id) = 0;
  // The rights of a session. A validator that knows no ACL groups grants a
  // valid session everything.
  virtual SessionRights Rights(const ContextPtr& ctx, const std::string& session_id) {
    return ValidateOpenWrtSession(ctx, session_id) ? SessionRights::Write : SessionRights::NoLogin;
  }
};

// The id of the session service's built-in anonymous session (32 zeros).
inline constexpr std::string_view kAnonymousSession = "00000000000000000000000000000000";
// The ACL group of the LuCI package; its "write" grants everything here,
// its "read" only looking.
inline constexpr std::string_view kDefaultAclGroup = "luci-app-berth-keeper";
inline constexpr std::chrono::milliseconds kDefaultUbusTimeout{2000};

// The default validator. A session is valid when
// `binary call session get {"ubus_rpc_session":ID}` exits 0 with a JSON
// object showing a logged-in user (sessionHasLogin); its rights come from
// `binary call session access {"ubus_rpc_session":ID,"scope":"access-group",
// "object":GROUP,"function":"write"}` (then "read"), which answer
// {"access":true|false}. The whole check has `timeout`; a program that
// cannot start, fails, times out or answers anything else grants nothing.
// The anonymous session is refused without asking.
class UbusSessionValidator : public OpenWrtSessionValidator {
 public:
  explicit UbusSessionValidator(std::string binary, std::string acl_group = std::string(kDefaultAclGroup),
                                std::chrono::milliseconds timeout = kDefaultUbusTimeout,
                                std::shared_ptr<const proc::CommandRunner> runner = proc::HostRunner())
      : binary_(std::move(binary)), acl_group_(std::move(acl_group)), timeout_(timeout), runner_(std::move(runner)) {}
  bool ValidateOpenWrtSession(const ContextPtr& ctx, const std::string& session_id) override;
  SessionRights Rights(const ContextPtr& ctx, const std::string& session_id) override;

 private:
  std::string binary_;
  std::string acl_group_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const proc::CommandRunner> runner_;
};

// True when a `session get` answer carries a non-empty string "username"
// among its "values", which LuCI's login sets.
bool sessionHasLogin(std::string_view answer);
// True when a `session access` answer is an object whose "access" is true.
bool sessionAccessGranted(std::string_view answer);

}  // namespace bk::auth
