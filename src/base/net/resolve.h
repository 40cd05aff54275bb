// Host name lookups without the C library's name service switch: the hosts
// file first, then DNS through c-ares with the servers, search list and
// options of resolv.conf. A statically linked binary resolves names the same
// way on every host, also where no NSS module can be loaded (OpenWrt's musl
// userland, an image built FROM scratch).
//
// Example:
//   auto eps = net::Resolve(ctx, "registry.lan", 443, {});
//   for (const auto& ep : *eps) ::connect(fd, ep.Addr(), ep.len);
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bk::net {

// Where lookups read their configuration; the host's real files by default.
struct ResolverPaths {
  std::string hosts = "/etc/hosts";
  std::string resolv_conf = "/etc/resolv.conf";
};

struct ResolveOptions {
  ResolverPaths paths;
  // DNS servers to ask instead of resolv.conf's: "IP", "IP:PORT" or
  // "[IPv6]:PORT".
  std::vector<std::string> servers;
  // The lookup gives up with "i/o timeout" at this time.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // A descriptor that becomes readable when the lookup must stop (the wake-up
  // descriptor of a connection being closed); -1: none.
  int cancel_fd = -1;
};

// One address to connect to, port included.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  int Family() const { return addr.ss_family; }
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // The address without the port: "10.0.0.1", "::1".
  std::string IP() const;
};

// The addresses of host with the given port. An IP address (IPv6 with an
// optional "%zone") is returned as it is. A name is looked up in the hosts
// file (every address listed for it, in file order); one not listed there is
// asked of DNS (IPv4 addresses first, then IPv6). "localhost" and names under
// ".localhost" that the hosts file does not list are the loopback addresses.
// Errors: "lookup HOST: no such host", "lookup HOST: i/o timeout",
// "lookup HOST: server misbehaving", a context's error, or
// "lookup HOST: operation was canceled" (kind kCanceled) when cancel_fd fired.
Result<std::vector<Endpoint>> Resolve(const ContextPtr& ctx, const std::string& host, uint16_t port,
                                      const ResolveOptions& opts = {});

namespace internal {

// The parts of resolv.conf that lookups use, with the C library's defaults.
struct ResolvConf {
  std::vector<std::string> servers;  // "nameserver" lines; none: 127.0.0.1
  std::vector<std::string> search;   // "search" or "domain" (the last such line wins)
  int ndots = 1;
  int timeout_seconds = 5;
  int attempts = 2;
  bool rotate = false;
};

ResolvConf ParseResolvConf(std::string_view text);

// The addresses the hosts file text lists for name (compared without regard
// to letter case), in file order.
std::vector<std::string> HostsLookup(std::string_view text, std::string_view name);

}  // namespace internal

}  // namespace bk::net
