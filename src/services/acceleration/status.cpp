/*
 * Implements the issue bookkeeping of the accelerator state, the error text of a failed operation
 * and the JSON form of every record. Each tag_invoke builds one object in the order of the
 * record's fields, so boost::json::value_from on an AcceleratorState nests Issue, Summary and
 * MirrorProfile objects through the overloads here. Keys are camelCase even where the daemon's own
 * answers use snake_case, such as build_number becoming buildNumber.
 */
#include "services/acceleration/status.h"

#include <algorithm>

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::acceleration {

bool AcceleratorState::hasIssue(std::string_view code) const {
  // A linear scan that compares codes only; message and details play no part.
  return std::any_of(Issues.begin(), Issues.end(), [&](const Issue& i) { return i.Code == code; });
}

void AcceleratorState::addIssue(Issue issue) {
  // The first issue of a code wins: a later one with the same code is dropped, even when its
  // message differs.
  if (!hasIssue(issue.Code)) Issues.push_back(std::move(issue));
}

// Message "refused" with details "port busy" gives "refused: port busy"; empty details give the
// message alone.
std::string APIError::Error() const { return Details.empty() ? Message : Message + ": " + Details; }

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Issue& v) {
  boost::json::object o;
  o["code"] = v.Code;
  o["message"] = v.Message;
  json::PutOmitEmpty(o, "details", v.Details);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Summary& v) {
  boost::json::object o;
  json::PutOmitEmpty(o, "version", v.Version);
  json::PutOmitEmpty(o, "commit", v.Commit);
  json::PutOmitEmpty(o, "buildNumber", v.BuildNumber);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MirrorNode& v) {
  boost::json::object o;
  json::PutOmitEmpty(o, "name", v.Name);
  json::PutOmitEmpty(o, "status", v.Status);
  json::PutOmitEmpty(o, "currentSpeed", v.CurrentSpeed);
  json::PutOmitEmpty(o, "testSpeed", v.TestSpeed);
  json::PutOmitEmpty(o, "errorInfo", v.ErrorInfo);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MirrorProfile& v) {
  boost::json::object o;
  // The counts are always written, so a profile without nodes still shows online 0 and total 0.
  o["online"] = v.Online;
  o["total"] = v.Total;
  json::PutOmitEmpty(o, "servedSpeed", v.ServedSpeed);
  json::PutOmitEmpty(o, "servedDownload", v.ServedDownload);
  if (!v.Nodes.empty()) o["nodes"] = boost::json::value_from(v.Nodes);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AcceleratorState& v) {
  boost::json::object o;
  o["supported"] = v.Supported;
  o["installed"] = v.Installed;
  o["enabled"] = v.Enabled;
  o["running"] = v.Running;
  o["ready"] = v.Ready;
  o["active"] = v.Active;
  json::PutOmitEmpty(o, "cachePath", v.CachePath);
  // Ports and URLs are written even when zero or empty, unlike cachePath and message.
  o["proxyPort"] = v.ProxyPort;
  o["adminPort"] = v.AdminPort;
  o["mirrorUrl"] = v.MirrorURL;
  o["adminUrl"] = v.AdminURL;
  o["dockerMirrorConfigured"] = v.DockerMirrorConfigured;
  json::PutOmitEmpty(o, "message", v.Message);
  if (!v.Issues.empty()) o["issues"] = boost::json::value_from(v.Issues);
  if (v.Summary) o["summary"] = boost::json::value_from(*v.Summary);
  if (!v.Mirrors.empty()) {
    boost::json::object m;
    // Profiles become one object keyed by profile name, in the map's sorted name order.
    for (const auto& [name, profile] : v.Mirrors) m[name] = boost::json::value_from(profile);
    o["mirrors"] = std::move(m);
  }
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CleanupResult& v) {
  boost::json::object o;
  o["status"] = boost::json::value_from(v.Status);
  // The admin API's answer is embedded as it is, without reshaping.
  if (v.Result) o["result"] = *v.Result;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const APIError& v) {
  boost::json::object o;
  o["code"] = v.Code;
  o["message"] = v.Message;
  json::PutOmitEmpty(o, "details", v.Details);
  if (v.Data) o["data"] = boost::json::value_from(*v.Data);
  jv = std::move(o);
}

}  // namespace bk::acceleration
