/*
 * Implements the Unsupported adapter: Status builds a state with the default ports that is never
 * ready or running, and each change operation returns the same 501 refusal without touching the
 * host.
 */
#include "services/acceleration/unsupported.h"

#include "services/acceleration/openwrt.h"

namespace bk::acceleration {

acceleration::AcceleratorState Unsupported::Status(const ContextPtr&) {
  acceleration::AcceleratorState s;
  s.ProxyPort = kDefaultProxyPort;
  s.AdminPort = kDefaultAdminPort;
  s.MirrorURL = MirrorURL(s.ProxyPort);
  s.AdminURL = AdminURL(s.AdminPort);
  // The issue below carries this same text, so a custom message replaces the default in both the
  // message and the issue.
  s.Message = message_.empty() ? "Ulvane acceleration is only supported on OpenWrt with the calverin package."
                               : message_;
  s.Issues.push_back({"unsupported_platform", s.Message, ""});
  return s;
}

APIError Unsupported::refusal() const {
  // Details hold message_ as given, so with the default empty message the error's JSON has no
  // details, and it never carries a state as data.
  return APIError{501, "unsupported_platform", "Ulvane acceleration is not supported on this platform", message_,
                  std::nullopt};
}

APIResult<CleanupResult> Unsupported::CleanupCache(const ContextPtr&) { return std::unexpected(refusal()); }
APIResult<acceleration::AcceleratorState> Unsupported::Disable(const ContextPtr&) { return std::unexpected(refusal()); }
APIResult<acceleration::AcceleratorState> Unsupported::Enable(const ContextPtr&, const std::string&) {
  return std::unexpected(refusal());
}
APIResult<acceleration::AcceleratorState> Unsupported::Refresh(const ContextPtr&) { return std::unexpected(refusal()); }

}  // namespace bk::acceleration
