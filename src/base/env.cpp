/*
 * Reads one environment variable; unset and empty both give "".
 */
#include "base/env.h"

#include <cstdlib>

namespace bk {

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

}  // namespace bk
