/*
 * Builds the shared handler record and the compose services it owns, plus two small helpers for
 * query text.
 */
#include "handlers/handler.h"

#include "common/strings.h"
#include "services/compose/build.h"
#include "services/compose/store.h"
#include "services/terminalaudit/store.h"

namespace bk::handlers {

std::shared_ptr<DockerHandler> NewDockerHandler(std::shared_ptr<docker::Service> docker,
                                                std::shared_ptr<platform::Adapter> platform,
                                                std::shared_ptr<compose::Store> compose) {
  auto h = std::make_shared<DockerHandler>();
  h->docker = std::move(docker);
  h->platform = std::move(platform);
  h->compose = std::move(compose);
  // ---- compose: store default, runtime, build tasks ----
  if (!h->compose) h->compose = std::make_shared<compose::Store>("");
  h->runtime = std::make_shared<compose::Runtime>(h->compose);
  // The build manager is given the runtime, and through it the same store as the handler.
  h->builds = std::make_shared<compose::BuildManager>(h->runtime, 2000);
  // ---- terminal audit store ----
  h->audit = std::make_shared<terminalaudit::Store>(
      h->compose ? str::TrimSpace(h->compose->DataDir()) : std::string());
  return h;
}

uint32_t parseUintQuery(std::string_view value, uint32_t fallback) {
  auto v = str::ParseUint(value, 32);
  // Zero counts as absent: "0" and "abc" both yield the fallback, while "25" yields 25.
  if (!v || *v == 0) return fallback;
  return static_cast<uint32_t>(*v);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  return str::FirstNonEmpty(values);
}

}  // namespace bk::handlers
