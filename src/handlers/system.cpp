#include "handlers/system.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "services/docker/service.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kPruneSystemTimeout = 120s;

}  // namespace

void SystemHandler::PruneSystem(X& x) {
  CallContext ctx(x, kPruneSystemTimeout);
  auto r = docker_.PruneSystem(ctx.get());
  if (!r) return api::Error(x, 500, r.error());
  api::Success(x, boost::json::value_from(*r));
}

}  // namespace bk::handlers
