// Noop: the adapter for hosts without a Docker service it can control. It
// starts no command and reads no file; reads answer "not supported" records
// and changes fail with ErrUnsupported.
#pragma once

#include "services/platform/adapter.h"

namespace bk::platform {

class Noop : public Adapter {
 public:
  Result<MirrorConfig> GetMirrors(const ContextPtr& ctx) override;
  Result<Settings> GetSettings(const ContextPtr& ctx) override;
  Result<std::vector<PresetMirror>> PresetMirrors(const ContextPtr& ctx) override;
  bk::Status Reload(const ContextPtr& ctx) override;
  Result<MirrorConfig> SetMirrors(const ContextPtr& ctx,
                                  const std::optional<std::vector<std::string>>& mirrors,
                                  const std::optional<std::vector<std::string>>& insecure) override;
  Result<Settings> SetSettings(const ContextPtr& ctx, const Settings& settings) override;
  bk::Status Start(const ContextPtr& ctx) override;
  Result<platform::ServiceState> Status(const ContextPtr& ctx) override;
  bk::Status Stop(const ContextPtr& ctx) override;
  Result<platform::StorageCandidates> StorageCandidates(const ContextPtr& ctx) override;
  Result<StorageTargetCheck> ValidateStorageTarget(const ContextPtr& ctx, const std::string& target,
                                                   const std::string& current_data_root) override;
};

}  // namespace bk::platform
