// The network endpoints.
#pragma once

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::docker { class Engine; }

namespace bk::handlers {

class NetworksHandler {
 public:
  using X = http::Exchange;
  explicit NetworksHandler(docker::Engine& docker) : docker_(docker) {}

  void ListNetworks(X& x);       // GET /networks
  void CreateNetwork(X& x);      // POST /networks -> {"id"}
  void ConnectNetwork(X& x);     // POST /networks/:id/connect -> {"connected":true}
  void DisconnectNetwork(X& x);  // POST /networks/:id/disconnect -> {"connected":false}
  void RemoveNetwork(X& x);      // DELETE /networks/:id

 private:
  docker::Engine& docker_;
};

}  // namespace bk::handlers
