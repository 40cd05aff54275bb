// Splitting a byte stream into lines, with one explicit rule for a line
// that grows past the limit. Every reader of line-oriented output (followed
// logs, pull progress, compose output, the audit file) uses this.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bk::lines {

// What becomes of a line longer than the limit.
enum class Overlong {
  kCut,   // emitted in pieces of the limit's size; reading goes on
  kSkip,  // dropped up to its line feed; reading goes on
  kFail,  // Feed returns the error "line longer than N bytes"; stop reading
};

// Lines end at "\n"; one "\r" before it is removed (it counts towards the
// limit). Lines are handed out without their line feed, empty ones included.
class Splitter {
 public:
  using Emit = std::function<void(std::string_view line)>;

  Splitter(size_t max_line, Overlong policy) : max_(max_line), policy_(policy) {}

  // Splits data and emits every line it completes.
  Status Feed(std::string_view data, const Emit& emit);
  // At the end of the stream: emits the last line when it lacks its line
  // feed (and is not empty).
  void Finish(const Emit& emit);
  // Bytes held for the current line; never more than the limit.
  size_t Pending() const { return buf_.size(); }

 private:
  size_t max_;
  Overlong policy_;
  std::string buf_;
  bool skipping_ = false;  // inside an over-long line that kSkip drops
};

}  // namespace bk::lines
