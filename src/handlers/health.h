// The overview endpoints: whether the Engine answers, its summary, live
// statistics of all running containers, and the environment health report
// (GET /healthz, built by services/health). Holds references to what it
// uses; the app owns them.
#pragma once

#include <string>

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::docker { class Engine; }
namespace bk::platform { class Adapter; }
namespace bk::storage { class MigrationManager; }

namespace bk::handlers {

class HealthHandler {
 public:
  HealthHandler(docker::Engine& docker, platform::Adapter& adapter, storage::MigrationManager& migrations,
                std::string data_dir);

  using X = http::Exchange;
  // GET /status -> {"running": bool}; an unreachable Engine is not an error.
  void CheckDockerStatus(X& x);
  void GetDockerInfo(X& x);  // GET /info: the Engine's summary
  // GET /healthz: 5 s for all its calls together; never fails, every
  // failure becomes part of the report.
  void Healthz(X& x);

 private:
  docker::Engine& docker_;
  platform::Adapter& adapter_;
  storage::MigrationManager& migrations_;
  const std::string data_dir_;  // as the options hold it (trimmed)
};

}  // namespace bk::handlers
