// The process environment.
#pragma once

#include <string>
#include <string_view>

namespace bk {

// The value of an environment variable; "" when it is not set.
std::string Env(std::string_view name);

}  // namespace bk
