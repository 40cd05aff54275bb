/*
 * Serves the network endpoints by passing each request to the Docker engine under a deadline set
 * for that endpoint, then answering with the envelope. The endpoints that take a body decode it
 * first and answer 400 before the engine is asked. Every engine failure is answered 500.
 */
#include "handlers/networks.h"

#include <chrono>
#include <string>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "services/docker/engine.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

// Each endpoint has its own deadline for its engine call. Listing gets 15 s and each call that
// changes a network gets 20 s.
constexpr auto kListNetworksTimeout = 15s;
constexpr auto kCreateNetworkTimeout = 20s;
constexpr auto kRemoveNetworkTimeout = 20s;
constexpr auto kConnectNetworkTimeout = 20s;
constexpr auto kDisconnectNetworkTimeout = 20s;


}  // namespace

void NetworksHandler::ListNetworks(X& x) {
  CallContext ctx(x, kListNetworksTimeout);
  auto list = docker_.ListNetworks(ctx.get());
  if (!list) return api::Error(x, 500, list.error());
  api::Success(x, boost::json::value_from(*list));
}

// The body is decoded before the context is made, so a bad body is answered 400 without starting
// the deadline or calling the engine.
void NetworksHandler::CreateNetwork(X& x) {
  auto req = DecodeBody<docker::CreateNetworkRequest>(x);
  if (!req) return api::Error(x, 400, req.error());
  CallContext ctx(x, kCreateNetworkTimeout);
  auto created = docker_.CreateNetwork(ctx.get(), *req);
  if (!created) return api::Error(x, 500, created.error());
  api::Success(x, std::move(*created));
}

// The id comes from the path as it is. Any refusal by the engine, whatever its cause, is answered
// 500 rather than 404.
void NetworksHandler::RemoveNetwork(X& x) {
  CallContext ctx(x, kRemoveNetworkTimeout);
  auto st = docker_.RemoveNetwork(ctx.get(), x.Param("id"));
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x);
}

// Joins the container named by the body's containerId to the network named in the path. ReadFields
// only reads the key, so an absent containerId reaches the engine as an empty string.
void NetworksHandler::ConnectNetwork(X& x) {
  auto member = DecodeBody<NetworkMemberRequest>(x);
  if (!member) return api::Error(x, 400, member.error());
  CallContext ctx(x, kConnectNetworkTimeout);
  auto st = docker_.ConnectContainerToNetwork(ctx.get(), x.Param("id"), member->ContainerId);
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, Single("connected", true));
}

// Mirrors ConnectNetwork, with the same decoding and status codes, and answers connected false on
// success.
void NetworksHandler::DisconnectNetwork(X& x) {
  auto member = DecodeBody<NetworkMemberRequest>(x);
  if (!member) return api::Error(x, 400, member.error());
  CallContext ctx(x, kDisconnectNetworkTimeout);
  auto st = docker_.DisconnectContainerFromNetwork(ctx.get(), x.Param("id"), member->ContainerId);
  if (!st) return api::Error(x, 500, st.error());
  api::Success(x, Single("connected", false));
}

}  // namespace bk::handlers
