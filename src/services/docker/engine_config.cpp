/*
 * Turns the Docker client environment into an EngineConfig. DOCKER_HOST is split by its scheme
 * into a dial network and address, and the certificate variables can switch TLS on. A tcp address
 * then gets a default port, a TLS server name and its url_host. VersionLess stands apart,
 * comparing dotted versions one numeric part at a time.
 */
#include "services/docker/engine_config.h"

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "base/env.h"
#include "base/url.h"

namespace bk::docker {
namespace {

constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

// Strips every trailing slash, so "/api//" becomes "/api" and "/" becomes empty.
std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The connection a DOCKER_HOST text names.
Result<EngineConfig> ParseHost(std::string_view host_text) {
  EngineConfig c;
  c.host = std::string(host_text);
  // The scheme must be written with "://", so a bare "host:2375" is refused here.
  auto sep = host_text.find("://");
  if (sep == std::string_view::npos) {
    return Fail("unable to parse docker host `" + c.host + "`", ErrorKind::kInvalid);
  }
  std::string proto = str::ToLower(host_text.substr(0, sep));
  std::string rest(host_text.substr(sep + 3));
  if (proto == "unix") {
    if (rest.empty()) return Fail("unable to parse docker host `" + c.host + "`", ErrorKind::kInvalid);
    c.dial.network = "unix";
    c.dial.address = rest;
    // For a socket, url_host is the escaped socket path; tcp hosts set it later in FromEnv.
    c.url_host = url::PathEscape(rest);
    return c;
  }
  // All three schemes dial TCP; only https turns TLS on here, though certificate settings in
  // FromEnv can also turn it on.
  if (proto == "tcp" || proto == "http" || proto == "https") {
    auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    if (slash != std::string::npos) c.base_path = TrimSlashes(rest.substr(slash));
    if (hostport.empty()) return Fail("unable to parse docker host `" + c.host + "`", ErrorKind::kInvalid);
    c.dial.network = "tcp";
    c.dial.address = hostport;
    c.dial.use_tls = proto == "https";
    return c;
  }
  return Fail("unable to parse docker host `" + c.host + "`: protocol \"" + proto + "\" is not supported",
              ErrorKind::kInvalid);
}

}  // namespace

bool VersionLess(std::string_view a, std::string_view b) {
  auto pa = str::Split(a, ".");
  auto pb = str::Split(b, ".");
  // Parts are compared in order: "1.9" against "1.41" compares 1 with 1, then 9 with 41, so it is
  // less. A shorter text counts its missing parts as 0, so "1.41" and "1.41.0" are equal and
  // neither is less.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // A part that does not parse as a number also counts as 0.
    uint64_t x = i < pa.size() ? str::ParseUint(pa[i]).value_or(0) : 0;
    uint64_t y = i < pb.size() ? str::ParseUint(pb[i]).value_or(0) : 0;
    if (x != y) return x < y;
  }
  return false;
}

Result<EngineConfig> EngineConfig::FromEnv() {
  std::string host = Env("DOCKER_HOST");
  // An empty DOCKER_HOST is treated the same as an unset one.
  if (host.empty()) host = kDefaultHost;
  auto c = ParseHost(host);
  if (!c) return c;
  c->api_version = Env("DOCKER_API_VERSION");

  std::string cert_path = Env("DOCKER_CERT_PATH");
  // Any non-empty value turns verification on, even "0".
  bool verify = !Env("DOCKER_TLS_VERIFY").empty();
  // Verification without a certificate directory looks in HOME/.docker, or ./.docker when HOME is
  // empty.
  if (cert_path.empty() && verify) {
    std::string home = Env("HOME");
    cert_path = (home.empty() ? std::string(".") : home) + "/.docker";
  }
  if (!cert_path.empty()) {
    c->dial.use_tls = true;
    c->dial.tls.ca_file = cert_path + "/ca.pem";
    c->dial.tls.cert_file = cert_path + "/cert.pem";
    c->dial.tls.key_file = cert_path + "/key.pem";
    c->dial.tls.verify = verify;
  }

  // A tcp address is never empty here, because ParseHost refused an empty host, so front() is
  // safe.
  if (c->dial.network == "tcp") {
    // A host without a port gets Docker's customary one.
    std::string& addr = c->dial.address;
    std::string port = c->dial.use_tls ? "2376" : "2375";
    std::string name;
    // Bracketed IPv6: "[::1]" gives the name "::1" and becomes "[::1]:2376" with TLS; an existing
    // "]:port" is kept.
    if (addr.front() == '[') {
      name = addr.substr(1, addr.find(']') == std::string::npos ? std::string::npos : addr.find(']') - 1);
      if (addr.find("]:") == std::string::npos) addr += ":" + port;
    } else if (auto colons = std::count(addr.begin(), addr.end(), ':'); colons == 0) {
      name = addr;
      addr += ":" + port;
    } else if (colons == 1) {
      name = addr.substr(0, addr.find(':'));
    } else {  // a bare IPv6 address
      name = addr;
      addr = "[" + addr + "]:" + port;
    }
    // The server name is set whether or not TLS is in use.
    c->dial.tls.server_name = name;
    c->url_host = addr;
  }
  return c;
}

}  // namespace bk::docker
