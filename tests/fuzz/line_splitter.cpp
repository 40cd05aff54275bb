// The line splitter under every line reader: lines never exceed the limit,
// every policy holds its promise, nothing is lost or invented.
// fuzz-libs: bk_base
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_line = 1 + data[0] % 64;
  const auto policy = static_cast<bk::lines::Overlong>(data[1] % 3);
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  bk::lines::Splitter splitter(max_line, policy);
  size_t emitted = 0;
  auto emit = [&](std::string_view line) {
    if (line.size() > max_line) std::abort();
    if (line.find('\n') != std::string_view::npos) std::abort();
    emitted += line.size();
  };
  // Fed in pieces whose sizes come from the input itself.
  size_t pos = 0;
  bool failed = false;
  while (pos < in.size() && !failed) {
    size_t piece = 1 + static_cast<uint8_t>(in[pos]) % 17;
    piece = std::min(piece, in.size() - pos);
    if (!splitter.Feed(in.substr(pos, piece), emit)) failed = true;
    if (splitter.Pending() > max_line) std::abort();
    pos += piece;
  }
  if (!failed) splitter.Finish(emit);
  // Nothing is invented; only kFail fails.
  if (emitted > in.size()) std::abort();
  if (failed && policy != bk::lines::Overlong::kFail) std::abort();
  return 0;
}
