// The application: the one place that builds every service, store and
// manager, hands each handler what it uses, lays out the HTTP engine with
// its checks and routes, and serves.
#pragma once

#include <memory>
#include <string_view>

#include "app/options.h"
#include "base/error.h"
#include "http/layer.h"
#include "http/router.h"

namespace bk::berthkeeper {

class App {
 public:
  ~App();
  // Serves plain HTTP on addr (or the options' address) until the listener
  // fails; returns that error.
  Status Run(std::string_view addr = "");
  const Options& options() const { return options_; }
  http::Router& engine() { return *engine_; }

 private:
  friend Result<std::unique_ptr<App>> New(Options opts);
  App() = default;

  // Services and handlers; declared before the router, whose routes refer
  // to them, so that they outlive it.
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<http::Router> engine_;
  Options options_;
};

// Builds the application; the error is always empty in this design.
Result<std::unique_ptr<App>> New(Options opts);

}  // namespace bk::berthkeeper
