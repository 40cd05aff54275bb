/*
 * Converts each platform record to a boost::json object through tag_invoke, which
 * boost::json::value_from finds by argument-dependent lookup. Keys are inserted in field order;
 * boost::json::object keeps insertion order. Optional text goes through json::PutOmitEmpty and
 * string lists through json::StringList. Also holds the fixed preset mirror table and
 * CandidateHolding, which maps a path to the mounted filesystem that holds it by the longest
 * matching mount point.
 */
#include "services/platform/records.h"

#include <utility>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace bk::platform {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ServiceState& s) {
  boost::json::object o;
  o["running"] = s.Running;
  o["enabled"] = s.Enabled;
  o["adapter"] = s.Adapter;
  o["available"] = s.Available;
  json::PutOmitEmpty(o, "message", s.Message);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MirrorConfig& c) {
  boost::json::object o;
  // Mirrors is a plain vector and InsecureRegistries an optional one; both go through the same
  // StringList helper.
  o["mirrors"] = json::StringList(c.Mirrors);
  o["insecureRegistries"] = json::StringList(c.InsecureRegistries);
  o["supported"] = c.Supported;
  json::PutOmitEmpty(o, "path", c.Path);
  json::PutOmitEmpty(o, "message", c.Message);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Settings& s) {
  boost::json::object o;
  o["dataRoot"] = s.DataRoot;
  o["autoStart"] = s.AutoStart;
  o["supported"] = s.Supported;
  json::PutOmitEmpty(o, "message", s.Message);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StorageCandidate& c) {
  boost::json::object o;
  o["mountPoint"] = c.MountPoint;
  o["source"] = c.Source;
  o["filesystem"] = c.Filesystem;
  o["sizeBytes"] = c.SizeBytes;
  o["availableBytes"] = c.AvailableBytes;
  o["suggestedPath"] = c.SuggestedPath;
  o["eligible"] = c.Eligible;
  o["recommended"] = c.Recommended;
  // Reasons is the only conditional key here, so an eligible candidate carries no reasons key at
  // all.
  if (!c.Reasons.empty()) o["reasons"] = json::StringList(c.Reasons);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StorageCandidates& c) {
  boost::json::object o;
  o["supported"] = c.Supported;
  o["adapter"] = c.Adapter;
  json::PutOmitEmpty(o, "message", c.Message);
  // Each element goes through the StorageCandidate overload; an empty list gives [].
  o["candidates"] = boost::json::value_from(c.Candidates);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StorageTargetCheck& c) {
  boost::json::object o;
  o["supported"] = c.Supported;
  o["ready"] = c.Ready;
  // OpenWrt sets both lists to empty vectors, shown as [], while the systemd verdict leaves them
  // unset.
  o["issues"] = json::StringList(c.Issues);
  o["warnings"] = json::StringList(c.Warnings);
  json::PutOmitEmpty(o, "message", c.Message);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PresetMirror& m) {
  boost::json::object o;
  o["name"] = m.Name;
  o["url"] = m.URL;
  jv = std::move(o);
}

// Built fresh on each call; the same four entries in the same order every time.
std::vector<PresetMirror> presetMirrors() {
  return {
      {"1ms", "https://docker.1ms.run"},
      {"DaoCloud", "https://docker.m.daocloud.io"},
      {"Docker Proxy", "https://dockerproxy.net"},
      {"Baidu Cloud", "https://mirror.baidubce.com"},
  };
}

std::optional<StorageCandidate> CandidateHolding(std::string_view path, const std::vector<StorageCandidate>& candidates) {
  std::string p = str::TrimSpace(path);
  // A relative or blank path matches nothing, so an empty current data root has no filesystem.
  if (p.empty() || p.front() != '/') return std::nullopt;
  // The path and each mount point both pass through paths::Clean, so they compare in the same
  // form.
  p = paths::Clean(p);
  const StorageCandidate* best = nullptr;
  size_t best_len = 0;
  for (const auto& c : candidates) {
    std::string mp = str::TrimSpace(c.MountPoint);
    if (mp.empty() || mp.front() != '/') continue;
    mp = paths::Clean(mp);
    // Requiring the "/" boundary stops "/mnt/usb" from holding "/mnt/usb2", while "/" holds
    // everything. For "/mnt/usb/docker" with candidates "/" and "/mnt/usb", both hold it and the
    // longer one (8 > 1) wins.
    bool holds = p == mp || p.starts_with(mp + "/") || mp == "/";
    if (!holds) continue;
    // Strict > keeps the first of equal-length mount points, such as two table entries for the
    // same mount point.
    if (!best || mp.size() > best_len) {
      best = &c;
      best_len = mp.size();
    }
  }
  if (!best) return std::nullopt;
  // A copy is returned, so the result does not point into candidates.
  return *best;
}

}  // namespace bk::platform
