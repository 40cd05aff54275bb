/*
 * Splits a byte stream fed in arbitrary chunks into lines without their "\n" or trailing "\r". A
 * partial line waits in buf_ between Feed calls until Finish flushes it. A line longer than max_
 * fails, is skipped through its newline, or is cut into pieces, as policy_ says.
 */
#include "base/lines.h"

namespace bk::lines {
namespace {

std::string_view WithoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

Status Splitter::Feed(std::string_view data, const Emit& emit) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view part = data.substr(0, nl);
    // buf_ never exceeds max_, since only parts within room are appended.
    size_t room = max_ - buf_.size();
    bool ends = nl != std::string_view::npos;
    bool fits = part.size() <= room;
    // Once set, skipping_ drops whole chunks until a newline ends the overlong line.
    if (skipping_) {
      if (!ends) return {};
      skipping_ = false;
    } else if (fits) {
      if (!ends) {
        buf_.append(part);
        return {};
      }
      if (buf_.empty()) {
        emit(WithoutCR(part));
      } else {
        buf_.append(part);
        emit(WithoutCR(buf_));
        buf_.clear();
      }
    } else {
      switch (policy_) {
        case Overlong::kFail:
          buf_.clear();
          // The rest of the chunk is left unread.
          return Fail("line longer than " + std::to_string(max_) + " bytes");
        case Overlong::kSkip:
          buf_.clear();
          if (!ends) {
            skipping_ = true;
            return {};
          }
          break;
        case Overlong::kCut:
          // With max_ 4, "abcdefg\n" emits "abcd", then the rest, "efg", as a line of its own.
          buf_.append(part.substr(0, room));
          emit(buf_);
          buf_.clear();
          data.remove_prefix(room);
          continue;
      }
    }
    data.remove_prefix(ends ? nl + 1 : data.size());
  }
  return {};
}

void Splitter::Finish(const Emit& emit) {
  if (!skipping_ && !buf_.empty()) emit(WithoutCR(buf_));
  buf_.clear();
  skipping_ = false;
}

}  // namespace bk::lines
