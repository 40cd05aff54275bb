// The records the platform adapters answer with: the Docker service's
// state, its registry mirrors, its settings, the storage candidates and the
// verdict on a data-root target, and the preset mirrors. Each record
// converts to JSON with boost::json::value_from, keys in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace bk::platform {

// The state of the Docker service.
struct ServiceState {
  bool Running = false;    // "running"
  bool Enabled = false;    // "enabled": starts at boot
  std::string Adapter;     // "adapter": "openwrt", "systemd" or "noop"
  bool Available = false;  // "available": a Docker service this adapter can control
  std::string Message;     // "message", omitted when empty
};

// The daemon's registry mirrors and insecure registries.
struct MirrorConfig {
  std::vector<std::string> Mirrors;                          // "mirrors", in configured order
  std::optional<std::vector<std::string>> InsecureRegistries;  // "insecureRegistries"; unset is null
  bool Supported = false;  // "supported": the lists can be changed here
  std::string Path;        // "path", omitted when empty: the file holding the lists
  std::string Message;     // "message", omitted when empty
};

// The daemon settings the back end manages.
struct Settings {
  std::string DataRoot;    // "dataRoot": "" when not set
  bool AutoStart = false;  // "autoStart"
  bool Supported = false;  // "supported"
  std::string Message;     // "message", omitted when empty
};

// One mounted filesystem judged as a data-root target.
struct StorageCandidate {
  std::string MountPoint;       // "mountPoint", escapes decoded
  std::string Source;           // "source", escapes decoded
  std::string Filesystem;       // "filesystem", as listed
  uint64_t SizeBytes = 0;       // "sizeBytes"; 0 when the size query failed
  uint64_t AvailableBytes = 0;  // "availableBytes"; 0 when the size query failed
  std::string SuggestedPath;    // "suggestedPath": mount point joined with "docker"
  bool Eligible = false;        // "eligible"
  bool Recommended = false;     // "recommended"
  std::vector<std::string> Reasons;  // "reasons", omitted when empty
};

// The candidate whose filesystem holds the absolute path: the longest mount
// point that equals it or lies above it, the first of equals; nothing for a
// relative or empty path.
std::optional<StorageCandidate> CandidateHolding(std::string_view path,
                                                 const std::vector<StorageCandidate>& candidates);

// The mounted filesystems offered as data-root targets.
struct StorageCandidates {
  bool Supported = false;  // "supported"
  std::string Adapter;     // "adapter"
  std::string Message;     // "message", omitted when empty
  std::vector<StorageCandidate> Candidates;  // "candidates", mount-table order; [] when none
};

// An adapter's verdict on a data-root target.
struct StorageTargetCheck {
  bool Supported = false;  // "supported": false means no verdict
  bool Ready = false;      // "ready"
  std::optional<std::vector<std::string>> Issues;    // "issues"; unset is null
  std::optional<std::vector<std::string>> Warnings;  // "warnings"; unset is null
  std::string Message;     // "message", omitted when empty
};

// A registry mirror the user can pick from a list.
struct PresetMirror {
  std::string Name;  // "name"
  std::string URL;   // "url"
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ServiceState& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const MirrorConfig& c);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Settings& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StorageCandidate& c);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StorageCandidates& c);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StorageTargetCheck& c);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PresetMirror& m);

// The preset mirrors, in their fixed order: 1ms, DaoCloud, Docker Proxy,
// Baidu Cloud. The same table on every adapter.
std::vector<PresetMirror> presetMirrors();

}  // namespace bk::platform
