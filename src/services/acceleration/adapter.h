// The registry accelerator adapter: reads the state of the Ulvane registry
// cache (OpenWrt package calverin), switches it on and off, asks it to
// re-test its upstream mirrors and to clean its cache. It works only through
// the host's tools (uci, the package's init script), the daemon's executable
// on disk and the daemon's admin API on 127.0.0.1; Docker's side is read
// through the platform adapter's mirror list, never written.
//
//   auto accel = acceleration::NewOpenWrt(mirrors, owned, runner); // on OpenWrt
//   auto accel = std::make_shared<acceleration::Unsupported>(); // elsewhere
//   acceleration::AcceleratorState st = accel->Status(ctx);              // never fails
//   auto enabled = accel->Enable(ctx, "/mnt/sda1/ulvane");     // APIResult<Status>
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/http_client.h"
#include "services/acceleration/cache_path.h"
#include "services/acceleration/status.h"

namespace bk::acceleration {

// The accelerator's public registry host name: its registry is reached over
// TLS under this name, and its package writes "https://<name>:<port>" into
// Docker's registry mirrors. Image search recognises the accelerator's
// mirrors by it.
inline constexpr std::string_view kRegistryHost = "registry.ulvane.internal";

// Defaults when UCI holds no usable port.
inline constexpr int64_t kDefaultProxyPort = 5443;
inline constexpr int64_t kDefaultAdminPort = 5003;

// The mirror Docker must use, "https://<kRegistryHost>:<port>", and the
// admin API, "http://127.0.0.1:<port>".
inline std::string MirrorURL(int64_t proxy_port) {
  return "https://" + std::string(kRegistryHost) + ":" + std::to_string(proxy_port);
}
inline std::string AdminURL(int64_t admin_port) { return "http://127.0.0.1:" + std::to_string(admin_port); }

// The largest admin API answer read.
inline constexpr size_t kAdminBodyLimit = 1u << 20;

// Fixed host paths (real defaults; tests give their own).
struct Paths {
  std::string InitScript = "/etc/init.d/calverin";
  std::string Binary = "/usr/sbin/Calverin";
  std::string BinaryName = "Calverin";  // looked up on PATH when Binary is missing
};

// The HTTP client through which the admin API is reached.
using HTTPDoer = net::HTTPDoer;

// The registry mirrors the Docker daemon is configured with (the platform
// adapter's mirror list), or the reason they cannot be read.
using DockerMirrors = std::function<Result<std::vector<std::string>>(const ContextPtr& ctx)>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Asks the daemon to clean its cache; the fresh state and its answer.
  virtual APIResult<CleanupResult> CleanupCache(const ContextPtr& ctx) = 0;
  // Disables and stops the service, then waits up to 8 s for it to stop and
  // for Docker's mirror to go.
  virtual APIResult<acceleration::AcceleratorState> Disable(const ContextPtr& ctx) = 0;
  // Stores the cache path (when not blank), enables and starts the service,
  // then waits up to 12 s for it to run with Docker's mirror in place.
  virtual APIResult<acceleration::AcceleratorState> Enable(const ContextPtr& ctx, const std::string& cache_path) = 0;
  // Asks the daemon to re-test its upstream mirrors; the fresh state.
  virtual APIResult<acceleration::AcceleratorState> Refresh(const ContextPtr& ctx) = 0;
  // The state with every problem found as an issue; never fails.
  virtual acceleration::AcceleratorState Status(const ContextPtr& ctx) = 0;
};

// The directories the cache may not share (the manager's data directory,
// the Engine's data-root), found when a cache path is judged; an error
// refuses every path.
using OwnedDirs = std::function<Result<std::vector<OwnedDir>>(const ContextPtr& ctx)>;

// The OpenWrt adapter with the given host runner, the host's file system
// probe and an HTTP client with a 6-second limit per request.
std::shared_ptr<Adapter> NewOpenWrt(DockerMirrors docker, OwnedDirs owned,
                                    std::shared_ptr<const proc::CommandRunner> runner, Paths paths = {});

}  // namespace bk::acceleration
