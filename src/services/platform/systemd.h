// Systemd: the adapter for hosts whose services run under systemd. It drives
// the unit "docker" with systemctl and keeps the mirrors, insecure registries
// and data-root in the daemon configuration file (/etc/docker/daemon.json),
// carrying every other key of that file through a rewrite unchanged. It is
// available only while systemd runs the host (paths.BootedMarker exists);
// otherwise the status says why and the service operations refuse.
#pragma once

#include <memory>

#include "base/command_runner.h"
#include "services/platform/adapter.h"

namespace bk::platform {

class Systemd : public Adapter {
 public:
  explicit Systemd(SystemdPaths paths = {}, std::shared_ptr<const proc::CommandRunner> runner = proc::HostRunner())
      : paths_(std::move(paths)), runner_(std::move(runner)) {}

  Result<MirrorConfig> GetMirrors(const ContextPtr& ctx) override;
  Result<Settings> GetSettings(const ContextPtr& ctx) override;
  Result<std::vector<PresetMirror>> PresetMirrors(const ContextPtr& ctx) override;
  // systemctl reload docker; when that fails, systemctl restart docker and
  // its result.
  bk::Status Reload(const ContextPtr& ctx) override;
  // Writes both lists as given (unset ones as null) and reads them back;
  // blank entries are written but not returned. The daemon is not reloaded.
  Result<MirrorConfig> SetMirrors(const ContextPtr& ctx,
                                  const std::optional<std::vector<std::string>>& mirrors,
                                  const std::optional<std::vector<std::string>>& insecure) override;
  // Sets "data-root" when the given one is not empty, rewrites the file in
  // any case, then enables or disables the unit (result ignored).
  Result<Settings> SetSettings(const ContextPtr& ctx, const Settings& settings) override;
  bk::Status Start(const ContextPtr& ctx) override;
  Result<platform::ServiceState> Status(const ContextPtr& ctx) override;
  // Stops "docker", then "docker.socket" (whose failure is ignored).
  bk::Status Stop(const ContextPtr& ctx) override;
  Result<platform::StorageCandidates> StorageCandidates(const ContextPtr& ctx) override;
  Result<StorageTargetCheck> ValidateStorageTarget(const ContextPtr& ctx, const std::string& target,
                                                   const std::string& current_data_root) override;

  const SystemdPaths& paths() const { return paths_; }

 private:
  bool booted() const;
  std::string notBootedMessage() const;

  SystemdPaths paths_;
  std::shared_ptr<const proc::CommandRunner> runner_;
};

}  // namespace bk::platform
