// daemon.json as the systemd adapter reads it: any file content; what reads
// as a map is written back and must read again as the same map (numbers
// that are not integers to their last bits: see Same).
// fuzz-libs: bk_platform
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "fuzz_support.h"
#include "services/platform/daemon_json.h"

namespace {

// Equal as JSON values, numbers by their value, but for the last bits of
// numbers that are not integers: Boost.JSON 1.81 reads such numbers
// imprecisely, so a number written in its shortest form may come back one
// step off.
bool Same(const boost::json::value& a, const boost::json::value& b) {
  // 2.0 is written as 2 and reads back as an integer: the same number.
  if (a.is_number() && b.is_number() && (a.is_double() || b.is_double())) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!Same(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& kv : x) {
      auto it = y.find(kv.key());
      if (it == y.end() || !Same(kv.value(), it->value())) return false;
    }
    return true;
  }
  return a == b;
}

bool Same(const boost::json::object& a, const boost::json::object& b) {
  return Same(boost::json::value(a), boost::json::value(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = bk::fuzz::ScratchDir() + "/daemon.json";
  static const std::string again = bk::fuzz::ScratchDir() + "/daemon-again.json";
  bk::fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto config = bk::platform::readDaemonJSON(path);
  if (!config) return 0;
  if (!bk::platform::writeDaemonJSON(again, *config)) __builtin_trap();
  auto reread = bk::platform::readDaemonJSON(again);
  if (!reread || !Same(*reread, *config)) __builtin_trap();
  return 0;
}
