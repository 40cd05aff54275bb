#include "services/docker/stdcopy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bk::docker {
namespace {

constexpr size_t kHeaderLen = 8;
constexpr size_t kMaxPiece = 1u << 20;
constexpr size_t kReadChunk = 32u << 10;

}  // namespace

Status Demultiplex(Reader& src, const ChunkSink& out, const ChunkSink& err) {
  // Bytes read but not yet used lie in buf[pos, end). The buffer grows only
  // as far as the largest piece needs and is never cleared byte by byte:
  // reads of the Engine's small frames cost no more than the bytes they bring.
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  size_t cap = kReadChunk, pos = 0, end = 0;
  bool eof = false;
  auto fill = [&](size_t want) -> Status {
    // Reads until `want` unused bytes are buffered or the stream ends.
    while (!eof && end - pos < want) {
      if (pos == end) pos = end = 0;
      size_t room_needed = std::max(want - (end - pos), std::min(kReadChunk, want));
      if (cap - end < room_needed) {
        size_t have = end - pos;
        if (cap < want) {
          size_t grown = std::max(want, cap * 2);
          std::unique_ptr<char[]> bigger(new char[grown]);
          std::memcpy(bigger.get(), buf.get() + pos, have);
          buf = std::move(bigger);
          cap = grown;
        } else {
          std::memmove(buf.get(), buf.get() + pos, have);
        }
        pos = 0;
        end = have;
      }
      auto n = src.Read(buf.get() + end, cap - end);
      if (!n) return Fail(n.error());
      if (*n == 0) eof = true;
      end += *n;
    }
    return {};
  };

  for (;;) {
    if (auto st = fill(kHeaderLen); !st) return st;
    if (end - pos < kHeaderLen) return {};  // clean end (or a cut header)
    const auto* h = reinterpret_cast<const unsigned char*>(buf.get() + pos);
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
      size_t have = std::min(want, end - pos);
      return Fail("error from daemon in stream: " + std::string(buf.get() + pos, have));
    }

    size_t left = size;
    while (left > 0) {
      size_t want = std::min(left, kMaxPiece);
      if (auto st = fill(want); !st) return st;
      size_t have = std::min(want, end - pos);
      if (have == 0) return {};  // the stream ended inside the frame
      if (*sink) {
        if (auto st = (*sink)(std::string_view(buf.get() + pos, have)); !st) return st;
      }
      pos += have;
      left -= have;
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
