// daemon.json as the systemd adapter reads it: any file content; what reads
// as a map is written back and must read again as the same map.
// fuzz-libs: bk_platform
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "services/platform/daemon_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = bk::fuzz::ScratchDir() + "/daemon.json";
  static const std::string again = bk::fuzz::ScratchDir() + "/daemon-again.json";
  bk::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto config = bk::platform::readDaemonJSON(path);
  if (!config) return 0;
  if (!bk::platform::writeDaemonJSON(again, *config)) __builtin_trap();
  auto reread = bk::platform::readDaemonJSON(again);
  if (!reread || *reread != *config) __builtin_trap();
  return 0;
}
