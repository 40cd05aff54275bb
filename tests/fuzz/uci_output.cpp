// What `uci -q get` prints, as the OpenWrt adapters read it: lists of
// registry mirrors and insecure registries, and the accelerator's ports.
// fuzz-libs: bk_platform bk_acceleration
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/acceleration/openwrt.h"
#include "services/platform/openwrt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto list = bk::platform::internal::parseUCIList(out);
  for (const auto& v : list) {
    if (v.empty()) __builtin_trap();  // empty pieces are dropped
    if (v.find_first_of(" \t\n") != std::string::npos) __builtin_trap();
  }
  int64_t port = bk::acceleration::internal::intFromString(out, 5000);
  if (port != 5000 && (port < 1 || port > 65535)) __builtin_trap();
  return 0;
}
