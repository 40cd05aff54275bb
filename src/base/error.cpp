/*
 * Builds file-system errors from errno as "op path: text", lower-casing the platform text's first
 * letter and giving ENOENT the kind kNotFound.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace bk {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(const std::string& op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  return Error(op + " " + path + ": " + ErrnoText(err), kind);
}

}  // namespace bk
