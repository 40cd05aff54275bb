// The platform adapter: everything the back end asks of the host's Docker
// service (state, start and stop, registry mirrors, data-root, start at
// boot, storage candidates) goes through one Adapter chosen at start.
//
//   auto adapter = platform::New(opts.Platform);   // "openwrt", "systemd", "noop" or detect
//   auto st = adapter->Status(ctx);                // Result<platform::Status>
//   if (!res && platform::IsUnsupported(res.error())) ... // answered with 501 by storage
//
// Naming note: inside bk::platform the record `Status` hides bk::Status (the
// error-or-nothing result); operations that return only an error are
// declared with bk::Status spelled out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"

namespace bk::platform {

// ---- records ----

// The state of the Docker service.
struct Status {
  bool Running = false;    // "running"
  bool Enabled = false;    // "enabled": starts at boot
  std::string Adapter;     // "adapter": "openwrt", "systemd" or "noop"
  bool Available = false;  // "available": a Docker service this adapter can control
  std::string Message;     // "message", omitted when empty
  boost::json::value ToJSON() const;
};

// The daemon's registry mirrors and insecure registries.
struct MirrorConfig {
  std::vector<std::string> Mirrors;                          // "mirrors", in configured order
  std::optional<std::vector<std::string>> InsecureRegistries;  // "insecureRegistries"; unset is null
  bool Supported = false;  // "supported": the lists can be changed here
  std::string Path;        // "path", omitted when empty: the file holding the lists
  std::string Message;     // "message", omitted when empty
  boost::json::value ToJSON() const;
};

// The daemon settings the back end manages.
struct Settings {
  std::string DataRoot;    // "dataRoot": "" when not set
  bool AutoStart = false;  // "autoStart"
  bool Supported = false;  // "supported"
  std::string Message;     // "message", omitted when empty
  boost::json::value ToJSON() const;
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
  boost::json::value ToJSON() const;
};

// The mounted filesystems offered as data-root targets.
struct StorageCandidates {
  bool Supported = false;  // "supported"
  std::string Adapter;     // "adapter"
  std::string Message;     // "message", omitted when empty
  std::vector<StorageCandidate> Candidates;  // "candidates", mount-table order
  boost::json::value ToJSON() const;
};

// An adapter's verdict on a data-root target.
struct StorageTargetCheck {
  bool Supported = false;  // "supported": false means no verdict
  bool Ready = false;      // "ready"
  std::optional<std::vector<std::string>> Issues;    // "issues"; unset is null
  std::optional<std::vector<std::string>> Warnings;  // "warnings"; unset is null
  std::string Message;     // "message", omitted when empty
  boost::json::value ToJSON() const;
};

// A registry mirror the user can pick from a list.
struct PresetMirror {
  std::string Name;  // "name"
  std::string URL;   // "url"
  boost::json::value ToJSON() const;
};

// ---- the unsupported-operation error ----

inline constexpr std::string_view kUnsupportedText =
    "operation is not supported by this platform adapter";
// Returned by adapters for operations they cannot perform; nothing is run.
inline const Error ErrUnsupported{std::string(kUnsupportedText), ErrorKind::kUnsupported};
// True for ErrUnsupported (recognised by its kind, whatever wrapping kept it).
inline bool IsUnsupported(const Error& e) { return e.Is(ErrorKind::kUnsupported); }

// ---- the contract ----

// One implementation per host kind. Adapters hold no state between calls,
// so one instance is shared by every thread. Every host command an operation
// starts is tied to ctx and killed when it ends.
class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual Result<MirrorConfig> GetMirrors(const ContextPtr& ctx) = 0;
  virtual Result<Settings> GetSettings(const ContextPtr& ctx) = 0;
  // The fixed preset table, the same on every adapter.
  virtual Result<std::vector<PresetMirror>> PresetMirrors(const ContextPtr& ctx) = 0;
  // Makes the running daemon take up its configuration.
  virtual bk::Status Reload(const ContextPtr& ctx) = 0;
  // Replaces both lists (an unset list is the caller leaving it out) and
  // returns what is read back.
  virtual Result<MirrorConfig> SetMirrors(const ContextPtr& ctx,
                                          const std::optional<std::vector<std::string>>& mirrors,
                                          const std::optional<std::vector<std::string>>& insecure) = 0;
  // Writes the data-root (only when not empty) and the start-at-boot choice;
  // Supported and Message of the argument are ignored. Returns what is read back.
  virtual Result<Settings> SetSettings(const ContextPtr& ctx, const Settings& settings) = 0;
  virtual bk::Status Start(const ContextPtr& ctx) = 0;
  virtual Result<platform::Status> Status(const ContextPtr& ctx) = 0;
  virtual bk::Status Stop(const ContextPtr& ctx) = 0;
  virtual Result<platform::StorageCandidates> StorageCandidates(const ContextPtr& ctx) = 0;
  virtual Result<StorageTargetCheck> ValidateStorageTarget(const ContextPtr& ctx,
                                                           const std::string& target,
                                                           const std::string& current_data_root) = 0;
};

// ---- fixed host paths (real defaults; tests give their own) ----

struct OpenWrtPaths {
  std::string InitDockerd = "/etc/init.d/dockerd";  // preferred init script, and the default
  std::string InitDocker = "/etc/init.d/docker";    // the other init script
  std::string UCIConfig = "/etc/config/dockerd";    // reported as the mirrors' Path
  std::string ProcMounts = "/proc/mounts";          // read by the default mount reader
};

struct SystemdPaths {
  std::string DaemonJSON = "/etc/docker/daemon.json";
};

struct Paths {
  OpenWrtPaths OpenWrt;
  SystemdPaths Systemd;
};

// ---- selection ----

// The adapter for the platform option: "noop", "openwrt" or "systemd" in any
// case, blanks trimmed, without probing; anything else detects: systemctl on
// PATH gives Systemd, else an executable paths.OpenWrt.InitDockerd gives
// OpenWrt, else Noop. Never fails.
std::shared_ptr<Adapter> New(std::string_view option, const Paths& paths = {});

// ---- shared helpers ----

// The preset mirrors, in their fixed order: 1ms, DaoCloud, Docker Proxy,
// Baidu Cloud.
std::vector<PresetMirror> presetMirrors();

// Runs the program (found on PATH unless it has a slash) under ctx, never
// through a shell, and returns its trimmed standard output; "" when it
// could not start, failed or exited non-zero.
std::string commandOutput(const ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args);
// Runs the program for its exit status only: the process error ("exit
// status N", "signal: killed", "exec: ...") on failure.
bk::Status runCommand(const ContextPtr& ctx, const std::string& program,
                      const std::vector<std::string>& args);

// The daemon configuration file as a map; a missing or empty file is an
// empty map; a read error or content that is not a JSON object is an error.
Result<boost::json::object> readDaemonJSON(const std::string& path);
// Writes the map with two-space indentation, keys sorted at every depth,
// '<' '>' '&' escaped and a trailing line feed. The parent directory is
// created (0755) when missing; the file is replaced atomically (temp file
// beside it, fsync, rename), keeping an existing file's mode, 0644 for a new one.
bk::Status writeDaemonJSON(const std::string& path, const boost::json::object& config);
// Held around every read-modify-write of the daemon configuration file so
// that concurrent changes in this process never lose one another's keys.
std::mutex& daemonJSONMutex();

// systemctl reload docker; when that fails, systemctl restart docker and
// its result.
bk::Status reloadWithSystemctl(const ContextPtr& ctx);

// ---- replaceable host probes for storage candidates ----

// One line of the mount table, fields as they stand there (still escaped).
struct mountInfo {
  std::string Source;
  std::string MountPoint;
  std::string Filesystem;
  std::string Options;
};

struct filesystemUsage {
  uint64_t Total = 0;      // f_bsize * f_blocks
  uint64_t Available = 0;  // f_bsize * f_bavail
};

// The mount reader gets the mount table's path (OpenWrtPaths::ProcMounts).
using MountReader = std::function<Result<std::vector<mountInfo>>(const std::string& mounts_path)>;
using SizeProbe = std::function<Result<filesystemUsage>(const std::string& path)>;

// The current probes (process-wide slots; the defaults read the mount table
// file and ask statvfs).
Result<std::vector<mountInfo>> readMounts(const std::string& mounts_path = "/proc/mounts");
Result<filesystemUsage> filesystemSize(const std::string& path);
// Replace a slot; return the previous probe so that a test can restore it.
// An empty function restores the default.
MountReader SetMountReader(MountReader reader);
SizeProbe SetSizeProbe(SizeProbe probe);

}  // namespace bk::platform
