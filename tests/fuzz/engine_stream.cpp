// The Engine's multiplexed stream (container and exec output without a
// TTY), read in pieces of every size and compared with a plain reading of
// the frame format; and the TTY copy.
// fuzz-libs: bk_docker
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "services/docker/stdcopy.h"

namespace {

// The streams and the outcome the frame format gives for the whole input.
struct Expected {
  std::string out, err;
  bool ok = true;
};

Expected Reference(std::string_view in) {
  Expected e;
  size_t pos = 0;
  while (in.size() - pos >= 8) {
    auto h = reinterpret_cast<const unsigned char*>(in.data() + pos);
    size_t size = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
    pos += 8;
    size_t have = std::min(size, in.size() - pos);
    switch (h[0]) {
      case 0:
      case 1: e.out.append(in.substr(pos, have)); break;
      case 2: e.err.append(in.substr(pos, have)); break;
      default: e.ok = false; return e;
    }
    pos += have;
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string out, err;
  bk::fuzz::PieceReader reader(in, data[0]);
  auto st = bk::docker::Demultiplex(
      reader, [&](std::string_view c) { out.append(c); return bk::Status{}; },
      [&](std::string_view c) { err.append(c); return bk::Status{}; });
  Expected want = Reference(in);
  if (st.has_value() != want.ok) __builtin_trap();
  if (out != want.out || err != want.err) __builtin_trap();

  std::string copied;
  bk::fuzz::PieceReader again(in, data[0]);
  if (!bk::docker::CopyStream(again, [&](std::string_view c) { copied.append(c); return bk::Status{}; }))
    __builtin_trap();
  if (copied != in) __builtin_trap();
  return 0;
}
