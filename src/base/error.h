// Errors are values: the text the user sees plus the kind a caller must
// recognise. Operations return Result<T> (a value or an Error) or Status
// (nothing or an Error); nothing is thrown across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace bk {

enum class ErrorKind {
  kOther,
  kNotFound,     // a named thing does not exist (compose project, build task)
  kUnsupported,  // the platform adapter cannot do this (ErrUnsupported)
  kInvalid,      // the caller's input was refused
  kConflict,     // refused for the state it would meet (a compose project already busy)
  kCanceled,     // the context was cancelled ("context canceled")
  kDeadline,     // the context's deadline passed ("context deadline exceeded")
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kOther;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kOther)
      : message(std::move(msg)), kind(k) {}

  bool Is(ErrorKind k) const { return kind == k; }
  // A new error whose text is "prefix: <this text>", keeping the kind.
  Error Wrap(const std::string& prefix) const { return Error(prefix + ": " + message, kind); }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, ErrorKind k = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(msg), k));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Turns errno into the lower-case text of the platform ("no such file or
// directory"), as in "open PATH: no such file or directory".
std::string ErrnoText(int err);
// "op path: cause" for a failed file-system call, with errno's text.
Error PathError(const std::string& op, const std::string& path, int err);

}  // namespace bk
