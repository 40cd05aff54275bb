// The WebSocket frame reader (headers, lengths, masks, fragments, control
// frames, close codes, the read limit) over a socket that carries the input,
// and the UTF-8 check compared with a plain reading of RFC 3629.
// fuzz-libs: bk_http
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "http/websocket.h"

namespace {

// Well-formed UTF-8 by the table of RFC 3629, section 4.
bool ReferenceUTF8(std::string_view s) {
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  while (i < s.size()) {
    unsigned char b = byte(i);
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) { ++i; continue; }
    if (in(b, 0xC2, 0xDF)) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (in(b, 0xE1, 0xEF)) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else if (in(b, 0xF1, 0xF3)) need = 3;
    else return false;
    if (i + need >= s.size()) return false;  // cut short
    if (!in(byte(i + 1), lo, hi)) return false;
    for (size_t k = 2; k <= need; ++k)
      if (!in(byte(i + k), 0x80, 0xBF)) return false;
    i += need + 1;
  }
  return true;
}

void ReadFrames(std::string_view input, size_t limit) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::shutdown(sv[1], SHUT_WR);  // the reader meets the end after the input
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  auto drain = [&] {
    char sink[4096];
    while (::read(sv[1], sink, sizeof sink) > 0) {
    }
  };
  {
    bk::http::WebSocketConn conn(sv[0], std::string(input));
    conn.SetReadLimit(limit);
    for (int i = 0; i < 64; ++i) {
      auto msg = conn.ReadMessage();
      drain();
      if (!msg) break;
      if (msg->data.size() > limit) __builtin_trap();
      if (msg->type == bk::http::kTextMessage && !ReferenceUTF8(msg->data)) __builtin_trap();
      if (msg->type != bk::http::kTextMessage && msg->type != bk::http::kBinaryMessage) __builtin_trap();
    }
  }
  drain();
  ::close(sv[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    if (bk::str::ValidUTF8(rest) != ReferenceUTF8(rest)) __builtin_trap();
    return 0;
  }
  ReadFrames(rest, 16 + static_cast<size_t>(data[0]) * 512);
  return 0;
}
