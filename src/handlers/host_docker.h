// The host's Docker service, its registry mirrors and settings: one platform
// adapter call each. Failures answer 500 with the adapter's text, except the
// three writing endpoints (mirrors, reload, settings), which answer 400; a
// body that does not decode is 400 without a call.
#pragma once

#include <string>

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::platform { class Adapter; }

namespace bk::handlers {

class HostDockerHandler {
 public:
  using X = http::Exchange;
  explicit HostDockerHandler(platform::Adapter& adapter) : adapter_(adapter) {}

  void ServiceStatus(X& x);       // GET /service/status
  void StartDockerService(X& x);  // POST /service/start -> {"running":true}
  void StopDockerService(X& x);   // POST /service/stop -> {"running":false}
  void GetMirrors(X& x);          // GET /config/mirrors
  void SetMirrors(X& x);          // PUT /config/mirrors {"mirrors","insecureRegistries"}
  void ReloadConfig(X& x);        // POST /config/reload -> {"reloaded":true}
  void PresetMirrors(X& x);       // GET /config/preset-mirrors
  void GetSettings(X& x);         // GET /settings
  void SetSettings(X& x);         // PUT /settings {"dataRoot","autoStart","supported","message"}
  // The language of the host's own web interface, for GET /session; "" when none.
  std::string InterfaceLanguage(X& x);

 private:
  platform::Adapter& adapter_;
};

}  // namespace bk::handlers
