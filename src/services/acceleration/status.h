// The records of the registry accelerator (the Ulvane registry cache of the
// OpenWrt package calverin): its state with the problems found, the daemon's
// build and upstream-mirror information, and the failure of an operation.
// Each record converts to JSON with boost::json::value_from, keys in field
// order.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace bk::acceleration {

// One problem found, at most one per code.
struct Issue {
  std::string Code;     // "code": a machine code such as "cache_required"
  std::string Message;  // "message"
  std::string Details;  // "details", omitted when empty
};

// Build information of the daemon (its admin API's "summary").
struct Summary {
  std::string Version;      // "version", omitted when empty
  std::string Commit;       // "commit", omitted when empty
  std::string BuildNumber;  // "buildNumber", omitted when empty
};

// One upstream mirror of a profile.
struct MirrorNode {
  std::string Name;          // "name", each field omitted when empty
  std::string Status;        // "status"
  std::string CurrentSpeed;  // "currentSpeed"
  std::string TestSpeed;     // "testSpeed"
  std::string ErrorInfo;     // "errorInfo"
};

// The upstream mirrors of one profile.
struct MirrorProfile {
  int64_t Online = 0;              // "online": nodes whose status is "online"
  int64_t Total = 0;               // "total": all nodes
  std::string ServedSpeed;         // "servedSpeed", omitted when empty
  std::string ServedDownload;      // "servedDownload", omitted when empty
  std::vector<MirrorNode> Nodes;   // "nodes", omitted when empty
};

// The accelerator's state; every operation answers with one.
struct AcceleratorState {
  bool Supported = false;   // "supported": the init script exists
  bool Installed = false;   // "installed": the daemon's executable exists
  bool Enabled = false;     // "enabled": UCI option enabled is "1"
  bool Running = false;     // "running": the init script reports it running
  bool Ready = false;       // "ready": supported and no issue
  bool Active = false;      // "active": running and Docker uses the mirror
  std::string CachePath;    // "cachePath", omitted when empty
  int64_t ProxyPort = 0;    // "proxyPort"
  int64_t AdminPort = 0;    // "adminPort"
  std::string MirrorURL;    // "mirrorUrl": the mirror Docker must use
  std::string AdminURL;     // "adminUrl": base URL of the admin API
  bool DockerMirrorConfigured = false;  // "dockerMirrorConfigured"
  std::string Message;                  // "message", omitted when empty
  std::vector<Issue> Issues;            // "issues", omitted when empty; in the order found
  std::optional<acceleration::Summary> Summary;          // "summary", omitted when absent
  std::map<std::string, MirrorProfile> Mirrors;          // "mirrors", omitted when empty

  bool hasIssue(std::string_view code) const;
  // Adds the issue unless one with its code is there already.
  void addIssue(Issue issue);
};

// The answer of a cache clean-up.
struct CleanupResult {
  acceleration::AcceleratorState Status;                // "status": the state after the clean-up
  std::optional<boost::json::value> Result;   // "result", omitted when absent: the admin API's answer
};

// The failure of an operation, with the HTTP status the endpoint answers
// with; its JSON is the endpoint's error body.
struct APIError {
  int StatusCode = 0;   // HTTP status (not in the JSON)
  std::string Code;     // "code": machine code, e.g. "cache_unsafe"
  std::string Message;  // "message"
  std::string Details;  // "details", omitted when empty
  std::optional<acceleration::AcceleratorState> Data;  // "data", omitted when absent: usually the state at the failure

  // The message, or "message: details" when there are details.
  std::string Error() const;
};

// Operations other than Status answer with a record or an APIError.
template <class T>
using APIResult = std::expected<T, APIError>;

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Issue& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Summary& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MirrorNode& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MirrorProfile& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AcceleratorState& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CleanupResult& v);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const APIError& v);

}  // namespace bk::acceleration
