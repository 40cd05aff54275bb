// Compose YAML validation: the bounded event pass (aliases, depth, quotes)
// and the checks on the tree, for any text up to the accepted size.
// fuzz-libs: bk_compose
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "services/compose/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > bk::compose::kMaxComposeYAML) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = bk::compose::ValidateYAML(text);
  if (!r.Valid && !r.Services.empty()) __builtin_trap();
  if (r.Message.empty()) __builtin_trap();
  (void)boost::json::serialize(boost::json::value_from(r));
  return 0;
}
