// The platform adapter: everything the back end asks of the host's Docker
// service (state, start and stop, registry mirrors, data-root, start at
// boot, storage candidates) goes through one Adapter chosen at start. This
// header holds the contract, the fixed host paths and the selection; the
// records are in records.h.
//
//   auto adapter = platform::New(opts.Platform, proc::HostRunner()); // "openwrt", "systemd", "noop" or detect
//   auto st = adapter->Status(ctx);                // Result<platform::ServiceState>
//   if (!res && platform::IsUnsupported(res.error())) ... // answered with 501 by storage
//
// Naming note: inside bk::platform the record `Status` hides bk::Status (the
// error-or-nothing result); operations that return only an error are
// declared with bk::Status spelled out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "services/platform/records.h"

namespace bk::platform {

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
  virtual Result<platform::ServiceState> Status(const ContextPtr& ctx) = 0;
  virtual bk::Status Stop(const ContextPtr& ctx) = 0;
  virtual Result<platform::StorageCandidates> StorageCandidates(const ContextPtr& ctx) = 0;
  virtual Result<StorageTargetCheck> ValidateStorageTarget(const ContextPtr& ctx,
                                                           const std::string& target,
                                                           const std::string& current_data_root) = 0;
  // The language the host's own web interface is set to (a tag such as "de"
  // or "zh_cn"), "" when it has none, leaves it to the browser ("auto") or
  // the value is not a plain tag. Only OpenWrt has one (LuCI's).
  virtual std::string InterfaceLanguage(const ContextPtr& ctx) {
    (void)ctx;
    return {};
  }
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
  // Exists only while systemd runs the host (as sd_booted checks).
  std::string BootedMarker = "/run/systemd/system";
};

struct Paths {
  OpenWrtPaths OpenWrt;
  SystemdPaths Systemd;
};

// ---- selection ----

// The adapter for the platform option: "noop", "openwrt" or "systemd" in any
// case, blanks trimmed, without probing; anything else detects: systemctl on
// PATH gives Systemd, else an executable paths.OpenWrt.InitDockerd gives
// OpenWrt, else Noop. Never fails. The adapters run host programs through
// runner.
std::shared_ptr<Adapter> New(std::string_view option, std::shared_ptr<const proc::CommandRunner> runner,
                             const Paths& paths = {});

}  // namespace bk::platform
