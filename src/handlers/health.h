// The overview endpoints: whether the Engine answers, its summary, live
// statistics of all running containers, and the environment health report
// (GET /healthz): the Engine's reachability,
// the host's Docker service through the platform adapter, its settings and
// registry mirrors, the docker CLI with its compose plugin, the data-root
// diagnosis and the migration state, plus six named checks for the front
// end. Holds references to what it uses; the app owns them.
#pragma once

#include <string>

#include "http/layer.h"
#include "http/router.h"

namespace bk::docker { class Service; }
namespace bk::platform { class Adapter; }
namespace bk::storage { class MigrationManager; }

namespace bk::handlers {

class HealthHandler {
 public:
  HealthHandler(docker::Service& docker, platform::Adapter& adapter, storage::MigrationManager& migrations,
                std::string data_dir);

  using X = http::Exchange;
  // GET /status -> {"running": bool}; an unreachable Engine is not an error.
  void CheckDockerStatus(X& x);
  void GetDockerInfo(X& x);  // GET /info: the Engine's summary
  // GET /healthz: 5 s for all its calls together; never fails, every
  // failure becomes part of the report.
  void Healthz(X& x);

 private:
  docker::Service& docker_;
  platform::Adapter& adapter_;
  storage::MigrationManager& migrations_;
  const std::string data_dir_;  // trimmed
};

}  // namespace bk::handlers
