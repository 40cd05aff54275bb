// OpenWrtAdapter: the accelerator on an OpenWrt host. Its configuration is
// the first section of type calverin in the UCI package calverin (port,
// adminport, cache, enabled); the service is driven by its init script; the
// daemon's admin API answers on http://127.0.0.1:<adminport>/api/. The
// adapter keeps no state: every operation reads the host afresh.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "services/acceleration/adapter.h"
#include "services/acceleration/cache_path.h"

namespace bk::acceleration {

// What a cache path is judged against: the probe and the owned directories
// (found when asked, since the Engine's data-root may change).
struct CacheRules {
  CacheProbe Probe = hostProbe();
  OwnedDirs Owned = [](const ContextPtr&) -> Result<std::vector<OwnedDir>> { return std::vector<OwnedDir>{}; };
};

// How long Enable and Disable wait for the service and Docker to settle, and
// the pause between two status reads while they wait. The defaults are the
// production values; tests shorten the pause.
struct OpenWrtWaits {
  std::chrono::milliseconds Enable{12000};
  std::chrono::milliseconds Disable{8000};
  std::chrono::milliseconds Poll{500};
};

class OpenWrtAdapter : public Adapter {
 public:
  OpenWrtAdapter(DockerMirrors docker, std::shared_ptr<const proc::CommandRunner> runner,
                 std::shared_ptr<const HTTPDoer> client, Paths paths = {}, OpenWrtWaits waits = {},
                 CacheRules cache = {});

  APIResult<CleanupResult> CleanupCache(const ContextPtr& ctx) override;
  APIResult<acceleration::AcceleratorState> Disable(const ContextPtr& ctx) override;
  APIResult<acceleration::AcceleratorState> Enable(const ContextPtr& ctx, const std::string& cache_path) override;
  APIResult<acceleration::AcceleratorState> Refresh(const ContextPtr& ctx) override;
  acceleration::AcceleratorState Status(const ContextPtr& ctx) override;

  // ---- exposed for tests ----
  // Takes Status until cond holds or the limit has passed, waiting the poll
  // interval between tries; returns the last status at once when ctx ends.
  acceleration::AcceleratorState waitForStatus(const ContextPtr& ctx, std::chrono::milliseconds limit,
                                     const std::function<bool(const acceleration::AcceleratorState&)>& cond);
  // One admin API request (no body): the decoded JSON object of the answer.
  Result<boost::json::object> adminJSON(const ContextPtr& ctx, int64_t admin_port, const std::string& method,
                                        std::string_view path) const;

 private:
  // What every operation starts from: UCI, the fixed paths, the "running"
  // probe and Docker's mirror list; no admin request, no Ready or Message.
  acceleration::AcceleratorState baseStatus(const ContextPtr& ctx) const;
  // Adds the daemon's summary and mirror state to the status; the first
  // failed admin request is the error (what came before it stays).
  bk::Status loadAdminStatus(const ContextPtr& ctx, acceleration::AcceleratorState& status) const;
  std::string uciGet(const ContextPtr& ctx, const std::string& key) const;
  bk::Status uciSet(const ContextPtr& ctx, const std::string& key, const std::string& value) const;
  bk::Status commit(const ContextPtr& ctx) const;
  bk::Status service(const ContextPtr& ctx, const std::string& action) const;
  // Why the path may not hold the cache; "" when it may.
  std::string cacheRefusal(const ContextPtr& ctx, std::string_view path) const;

  DockerMirrors docker_;
  std::shared_ptr<const proc::CommandRunner> runner_;
  std::shared_ptr<const HTTPDoer> client_;
  Paths paths_;
  OpenWrtWaits waits_;
  CacheRules cache_;
};

// ---- helpers, exposed for tests ----
namespace internal {

// A port from UCI: the trimmed decimal value when it lies in 1-65535, else
// the fallback.
int64_t intFromString(std::string_view text, int64_t fallback);
// The first non-empty string among "message", "error" and "details".
std::string payloadMessage(const boost::json::object& o);
// "version", "commit" and "build_number", each only when it is a string.
Summary parseSummary(const boost::json::object& o);
// The profiles of "mirrors" (an object of profile objects): per profile its
// nodes from the array "mirrors" (name, status, current_speed, test_speed,
// error_info), the number of nodes, those "online", and served_speed and
// served_download. Only string values are taken; other shapes give empty
// fields.
std::map<std::string, MirrorProfile> parseMirrors(const boost::json::object& o);

}  // namespace internal

}  // namespace bk::acceleration
