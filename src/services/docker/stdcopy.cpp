#include "services/docker/stdcopy.h"

#include <algorithm>
#include <string>
#include <vector>

namespace bk::docker {
namespace {

constexpr size_t kHeaderLen = 8;
constexpr size_t kMaxPiece = 1u << 20;
constexpr size_t kReadChunk = 32u << 10;

}  // namespace

Status Demultiplex(Reader& src, const ChunkSink& out, const ChunkSink& err) {
  // buf holds bytes read but not yet used, from `pos` to the end.
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  auto fill = [&](size_t want) -> Status {
    // Reads until `want` unused bytes are buffered or the stream ends.
    while (!eof && buf.size() - pos < want) {
      if (pos > 0 && pos == buf.size()) {
        buf.clear();
        pos = 0;
      }
      size_t old = buf.size();
      size_t chunk = std::max(kReadChunk, want - (buf.size() - pos));
      buf.resize(old + chunk);
      auto n = src.Read(buf.data() + old, chunk);
      buf.resize(old + (n ? *n : 0));
      if (!n) return Fail(n.error());
      if (*n == 0) eof = true;
    }
    return {};
  };

  for (;;) {
    if (auto st = fill(kHeaderLen); !st) return st;
    if (buf.size() - pos < kHeaderLen) return {};  // clean end (or a cut header)
    const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + pos);
    unsigned type = h[0];
    size_t size = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | size_t{h[7]};
    const ChunkSink* sink = nullptr;
    switch (type) {
      case 0:
      case 1: sink = &out; break;
      case 2: sink = &err; break;
      case 3: break;
      default: return Fail("Unrecognized input header: " + std::to_string(type));
    }
    pos += kHeaderLen;

    if (type == 3) {
      size_t want = std::min(size, kMaxPiece);
      if (auto st = fill(want); !st) return st;
      size_t have = std::min(want, buf.size() - pos);
      return Fail("error from daemon in stream: " + buf.substr(pos, have));
    }

    size_t left = size;
    while (left > 0) {
      size_t want = std::min(left, kMaxPiece);
      if (auto st = fill(want); !st) return st;
      size_t have = std::min(want, buf.size() - pos);
      if (have == 0) return {};  // the stream ended inside the frame
      if (*sink) {
        if (auto st = (*sink)(std::string_view(buf).substr(pos, have)); !st) return st;
      }
      pos += have;
      left -= have;
    }
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    } else if (pos > kMaxPiece) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
}

Status CopyStream(Reader& src, const ChunkSink& sink) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace bk::docker
