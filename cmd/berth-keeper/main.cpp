// berth-keeper: manage the Docker Engine of this host from a browser.
#include <cstdlib>

#include "berthkeeper/app.h"
#include "common/log.h"

int main() {
  using namespace bk;
  auto opts = berthkeeper::OptionsFromEnv();
  auto app = berthkeeper::New(opts);
  if (!app) {
    log::Printf("berth-keeper init failed: %s", app.error().message.c_str());
    return 1;
  }
  log::Printf("berth-keeper listening on %s%s", opts.Addr.c_str(), opts.BasePath.c_str());
  auto st = (*app)->Run(opts.Addr);
  log::Printf("berth-keeper stopped: %s", st ? "" : st.error().message.c_str());
  return 1;
}
