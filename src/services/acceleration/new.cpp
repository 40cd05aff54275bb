/*
 * Assembles the OpenWrt adapter from an HTTP client limited to 6 seconds per request, the default
 * waits, and cache rules that judge paths with the host's probe against the owned directories.
 */
#include <chrono>

#include "services/acceleration/openwrt.h"

namespace bk::acceleration {

std::shared_ptr<Adapter> NewOpenWrt(DockerMirrors docker, OwnedDirs owned,
                                    std::shared_ptr<const proc::CommandRunner> runner, Paths paths) {
  net::HTTPClientOptions opts;
  opts.timeout = std::chrono::seconds(6);
  auto client = std::make_shared<net::HTTPClient>(std::move(opts));
  return std::make_shared<OpenWrtAdapter>(std::move(docker), std::move(runner), std::move(client), std::move(paths),
                                          OpenWrtWaits{}, CacheRules{hostProbe(), std::move(owned)});
}

}  // namespace bk::acceleration
