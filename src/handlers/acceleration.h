// The acceleration endpoints: the registry accelerator's status, enable,
// disable, mirror refresh and cache clean-up. Success answers use the shared
// envelope; failures answer with the accelerator's own error body
// (writeAccelerationError), whose "code" is a machine code, not a number.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "http/layer.h"
#include "http/exchange.h"
#include "services/acceleration/adapter.h"

namespace bk::handlers {

class AccelerationHandler {
 public:
  using X = http::Exchange;

  static constexpr auto kStatusTimeout = std::chrono::seconds(8);
  static constexpr auto kEnableTimeout = std::chrono::seconds(30);
  static constexpr auto kDisableTimeout = std::chrono::seconds(30);
  static constexpr auto kRefreshTimeout = std::chrono::seconds(20);
  static constexpr auto kCleanupTimeout = std::chrono::seconds(30);

  explicit AccelerationHandler(acceleration::Adapter& accel) : accel_(accel) {}

  void AccelerationStatus(X& x);        // GET /acceleration/status: always 200
  void EnableAcceleration(X& x);        // POST /acceleration/enable, optional body {"cachePath"}
  void DisableAcceleration(X& x);       // POST /acceleration/disable
  void RefreshAcceleration(X& x);       // POST /acceleration/refresh
  void CleanupAccelerationCache(X& x);  // POST /acceleration/cache/cleanup -> {"status","result"}

 private:
  acceleration::Adapter& accel_;
};

// The accelerator's failure: its status code (400 when 0) with
// {"code", "message", "details" (when not empty), "data" (when present)}.
void writeAccelerationError(http::Exchange& x, const acceleration::APIError& err);
// Any other failure: 500 {"code":"acceleration_error","message": its text}.
void writeAccelerationError(http::Exchange& x, const Error& err);

}  // namespace bk::handlers
