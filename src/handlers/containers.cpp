/*
 * Container endpoints over the Docker Engine. Each method opens a call context with its own
 * deadline, makes one Engine call with the path id and query flags, and turns the result into a
 * success envelope or a 500 carrying the Engine's error text. The five lifecycle actions share one
 * path through containerAction, which receives the Engine method to call as a member pointer.
 * Creation decodes its body first, so a malformed body answers 400 without any Engine call.
 */
#include "handlers/containers.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "http/event_stream.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

// Deadlines per endpoint; the five lifecycle actions all share kContainerActionTimeout.
constexpr auto kListContainersTimeout = 15s;
constexpr auto kCreateContainerTimeout = 30s;
constexpr auto kInspectContainerTimeout = 15s;
constexpr auto kContainerActionTimeout = 30s;
constexpr auto kRemoveContainerTimeout = 30s;

}  // namespace


void ContainersHandler::ListContainers(X& x) {
  CallContext ctx(x, kListContainersTimeout);
  // The third argument makes all true when the query leaves it out.
  auto list = docker_.ListContainers(ctx.get(), QueryFlag(x, "all", true));
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

void ContainersHandler::CreateContainer(X& x) {
  // Decoded before the context is made, so a malformed body costs no Engine call and starts no
  // deadline.
  auto req = DecodeBody<docker::CreateContainerRequest>(x);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kCreateContainerTimeout);
  auto created = docker_.CreateContainer(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

void ContainersHandler::InspectContainer(X& x) {
  CallContext ctx(x, kInspectContainerTimeout);
  auto detail = docker_.InspectContainer(ctx.get(), x.Param("id"));
  if (!detail) return api::Error(x, 500, detail.error());
  api::Success(x, boost::json::value_from(*detail));
}

void ContainersHandler::containerAction(X& x, ContainerOp op) {
  CallContext ctx(x, kContainerActionTimeout);
  // Calls the chosen Engine method through the member pointer; Start, Stop, Restart, Pause and
  // Unpause each pass their own.
  auto st = (docker_.*op)(ctx.get(), x.Param("id"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

void ContainersHandler::StartContainer(X& x) { containerAction(x, &docker::Engine::StartContainer); }

void ContainersHandler::StopContainer(X& x) { containerAction(x, &docker::Engine::StopContainer); }

void ContainersHandler::RestartContainer(X& x) { containerAction(x, &docker::Engine::RestartContainer); }

void ContainersHandler::PauseContainer(X& x) { containerAction(x, &docker::Engine::PauseContainer); }

void ContainersHandler::UnpauseContainer(X& x) { containerAction(x, &docker::Engine::UnpauseContainer); }

void ContainersHandler::RemoveContainer(X& x) {
  CallContext ctx(x, kRemoveContainerTimeout);
  auto st = docker_.RemoveContainer(ctx.get(), x.Param("id"), QueryFlag(x, "force"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

}  // namespace bk::handlers
