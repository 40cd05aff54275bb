// DockerHandler: the one request-handler record. Every API endpoint is one of
// its methods; each reads its input, calls one service operation and writes
// the envelope. It holds the service objects and has no mutable fields after
// construction, so all request threads share one instance.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/router.h"

// Service objects, defined by their modules.
namespace bk::docker { class Service; }
namespace bk::compose { class Store; class Runtime; class BuildManager; }
namespace bk::platform { class Adapter; }
namespace bk::terminalaudit { class Store; }

namespace bk::handlers {

class DockerHandler {
 public:
  using X = http::Exchange;

  // ---- containers, logs, stats, images, networks, volumes (docker) ----

  // ---- terminal ----

  // ---- compose ----

  // ---- service, mirrors, settings (platform) ----

  // ---- services held ----
  std::shared_ptr<docker::Service> docker;
  std::shared_ptr<compose::Store> compose;
  std::shared_ptr<compose::Runtime> runtime;
  std::shared_ptr<compose::BuildManager> builds;
  std::shared_ptr<terminalaudit::Store> audit;
  std::shared_ptr<platform::Adapter> platform;
};

// Builds the handler and the service objects it owns: the compose runtime,
// the build-task manager and the terminal audit store. A missing compose
// store becomes one with an empty data directory.
std::shared_ptr<DockerHandler> NewDockerHandler(std::shared_ptr<docker::Service> docker,
                                                std::shared_ptr<platform::Adapter> platform,
                                                std::shared_ptr<compose::Store> compose);

// The value as a base-10 number that fits in 32 bits; the fallback for an
// empty text, a sign, blanks, letters, overflow or 0.
uint32_t parseUintQuery(std::string_view value, uint32_t fallback);

// The first value whose trimmed form is not empty, trimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

}  // namespace bk::handlers
