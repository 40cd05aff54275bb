// The reason phrase of an HTTP status code: the one table behind the
// server's status lines and redirect pages and the wording of the answers
// of other servers (the Engine, registries, proxies).
#pragma once

#include <string_view>

namespace bk::net {

// "Not Found" for 404; "" for a code without a registered phrase.
std::string_view StatusText(int code);

}  // namespace bk::net
