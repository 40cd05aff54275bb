// berth-keeper: manage the Docker Engine of this host from a browser.
#include <malloc.h>

#include <cstdlib>

#include "app/app.h"
#include "base/log.h"

int main() {
  using namespace bk;
  // One thread per connection would give each its own malloc arena, whose
  // free memory the process keeps; two arenas hold the footprint small.
  ::mallopt(M_ARENA_MAX, 2);
  auto opts = berthkeeper::OptionsFromEnv();
  auto app = berthkeeper::New(opts);
  if (!app) {
    log::Printf("berth-keeper init failed: %s", app.error().message.c_str());
    return 1;
  }
  log::Printf("berth-keeper listening on %s%s", opts.Addr.c_str(), opts.BasePath.c_str());
  auto st = (*app)->Run(opts.Addr);
  log::Printf("berth-keeper stopped: %s", st ? "" : st.error().message.c_str());
  // Connection threads may still run the app's handlers: the process ends
  // without destroying the app under them.
  std::_Exit(1);
}
