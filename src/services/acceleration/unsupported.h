// Unsupported: the accelerator adapter of hosts that are not OpenWrt. Its
// status says so through one "unsupported_platform" issue; every change is
// refused with 501.
#pragma once

#include <string>

#include "services/acceleration/adapter.h"

namespace bk::acceleration {

class Unsupported : public Adapter {
 public:
  // An empty message gives the default text.
  explicit Unsupported(std::string message = "") : message_(std::move(message)) {}

  APIResult<CleanupResult> CleanupCache(const ContextPtr& ctx) override;
  APIResult<acceleration::AcceleratorState> Disable(const ContextPtr& ctx) override;
  APIResult<acceleration::AcceleratorState> Enable(const ContextPtr& ctx, const std::string& cache_path) override;
  APIResult<acceleration::AcceleratorState> Refresh(const ContextPtr& ctx) override;
  acceleration::AcceleratorState Status(const ContextPtr& ctx) override;

 private:
  APIError refusal() const;
  std::string message_;
};

}  // namespace bk::acceleration
