// OpenWrt: the adapter for OpenWrt hosts. The daemon is driven by its init
// script (/etc/init.d/dockerd, else /etc/init.d/docker) and configured
// through the UCI package "dockerd", section "globals"; the daemon's own
// configuration file is never written. Its storage operations judge every
// mounted filesystem as a home for the data-root.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "services/platform/adapter.h"
#include "services/platform/mounts.h"

namespace bk::platform {

class OpenWrt : public Adapter {
 public:
  explicit OpenWrt(OpenWrtPaths paths = {}, std::shared_ptr<const proc::CommandRunner> runner = proc::HostRunner(),
                   MountProbes probes = {})
      : paths_(std::move(paths)), runner_(std::move(runner)), probes_(std::move(probes)) {}

  // "running" / "enabled" of the init script; available when there is one.
  Result<platform::ServiceState> Status(const ContextPtr& ctx) override;
  bk::Status Start(const ContextPtr& ctx) override;
  bk::Status Stop(const ContextPtr& ctx) override;
  // The script's "reload", falling back to "restart".
  bk::Status Reload(const ContextPtr& ctx) override;
  Result<MirrorConfig> GetMirrors(const ContextPtr& ctx) override;
  // Replaces both UCI lists with the trimmed, non-blank entries and commits;
  // ErrUnsupported without UCI. The daemon is not reloaded.
  Result<MirrorConfig> SetMirrors(const ContextPtr& ctx,
                                  const std::optional<std::vector<std::string>>& mirrors,
                                  const std::optional<std::vector<std::string>>& insecure) override;
  Result<Settings> GetSettings(const ContextPtr& ctx) override;
  // Sets the trimmed data-root when not empty, commits, enables or disables
  // the script; ErrUnsupported without UCI.
  Result<Settings> SetSettings(const ContextPtr& ctx, const Settings& settings) override;
  Result<std::vector<PresetMirror>> PresetMirrors(const ContextPtr& ctx) override;
  // Every mounted filesystem, in mount-table order, with its reasons.
  Result<platform::StorageCandidates> StorageCandidates(const ContextPtr& ctx) override;
  // Mount type and same-device checks of a migration target.
  Result<StorageTargetCheck> ValidateStorageTarget(const ContextPtr& ctx, const std::string& target,
                                                   const std::string& current_data_root) override;
  // LuCI's language, uci luci.main.lang, through interfaceLanguageTag.
  std::string InterfaceLanguage(const ContextPtr& ctx) override;

  // The init script: the first of the two paths that exists and is not a
  // directory; "" when neither qualifies.
  std::string dockerInitScript() const;
  // uci on PATH and an init script present.
  bool openWrtUCIAvailable() const;
  const OpenWrtPaths& paths() const { return paths_; }

 private:
  // The init script, or the preferred path when there is none.
  std::string scriptOrDefault() const;
  MirrorConfig readMirrors(const ContextPtr& ctx) const;
  Settings readSettings(const ContextPtr& ctx) const;

  StorageCandidate storageCandidate(const MountEntry& m) const;

  OpenWrtPaths paths_;
  std::shared_ptr<const proc::CommandRunner> runner_;
  MountProbes probes_;
};

// ---- helpers, exposed for tests ----
namespace internal {

// The values of a `uci -q get` list: pieces split at blanks, quote
// characters stripped from both ends, empty pieces dropped.
std::vector<std::string> parseUCIList(std::string_view output);

// A language setting as a tag to answer: the trimmed value when it is 1 to
// 16 letters, digits, "-" and "_" and not "auto" (any case); else "".
std::string interfaceLanguageTag(std::string_view value);

// Why a filesystem may not hold the data-root, in fixed order.
std::vector<std::string> openWrtStorageCandidateReasons(std::string_view source, std::string_view mount_point,
                                                        std::string_view fs_type, std::string_view options,
                                                        uint64_t size_bytes);

}  // namespace internal

}  // namespace bk::platform
