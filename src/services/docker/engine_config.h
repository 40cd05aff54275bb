// How to reach the Docker Engine: the standard Docker client environment,
// read afresh for every client:
//   DOCKER_HOST         unix:///path (default unix:///var/run/docker.sock) or tcp://host:port
//   DOCKER_CERT_PATH    directory of ca.pem, cert.pem and key.pem; when set, TLS is used
//   DOCKER_TLS_VERIFY   non-empty: TLS, checking the server's certificate against ca.pem
//                       (certificates from ~/.docker when DOCKER_CERT_PATH is unset)
//   DOCKER_API_VERSION  pins the API version; otherwise the client's Ping negotiates
//                       the lower of the Engine's and kMaxAPIVersion
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/conn.h"

namespace bk::docker {

// The newest Engine API version this client speaks.
inline constexpr std::string_view kMaxAPIVersion = "1.41";

struct EngineConfig {
  std::string host;         // the DOCKER_HOST text (or the default)
  std::string api_version;  // pinned version; empty negotiates
  net::DialOptions dial;    // network, address and TLS settings
  std::string url_host;     // the host part of request URLs in error texts
  std::string base_path;    // path prefix of a tcp:// host ("" mostly)

  // Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and
  // DOCKER_TLS_VERIFY now. A host that cannot be used fails with
  // "unable to parse docker host `x`" or "protocol not available".
  static Result<EngineConfig> FromEnv();
};

// Compares dotted version texts numerically ("1.9" < "1.41").
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace bk::docker
