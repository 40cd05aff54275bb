/*
 * Checks two parts of the terminal handler. parseTerminalCommand splits a command line on
 * whitespace and accepts only certain shell paths and flags, giving either the word list or an
 * error naming the offending word. websocketStreamWriter sends each chunk it is given as one
 * WebSocket frame on a shared connection, with an optional text prefix. That writer is checked by
 * reading raw frames from the other end of a socket pair.
 */
#include "handlers/terminal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/http/websocket.h"

namespace bk::handlers {
namespace {

TEST(ParseTerminalCommand, Table) {
  using V = std::vector<std::string>;
  // words and error are exclusive: an empty error marks a case that must be accepted. A blank
  // command becomes /bin/sh, and a repeated -l is kept. Matching is exact and case-sensitive, so
  // "BASH" and a bash under /usr/local/bin are refused. There is no shell syntax: "sh;id" is one
  // word, and a quoted "-l" is an unknown argument.
  struct Case {
    std::string cmd;
    V words;            // when accepted
    std::string error;  // when refused
  } cases[] = {
      {"", V{"/bin/sh"}, ""},
      {" \t\n", V{"/bin/sh"}, ""},
      {"/bin/sh", V{"/bin/sh"}, ""},
      {"  bash   -l  -l ", V{"bash", "-l", "-l"}, ""},
      {"zsh", V{"zsh"}, ""},
      {"/usr/bin/zsh -l", V{"/usr/bin/zsh", "-l"}, ""},
      {"ash", V{"ash"}, ""},
      {"bash -c id", {}, R"(terminal command argument "-c" is not allowed)"},
      {"sh -l -L", {}, R"(terminal command argument "-L" is not allowed)"},
      {"/usr/local/bin/bash", {}, R"(terminal command "/usr/local/bin/bash" is not allowed)"},
      {"BASH", {}, R"(terminal command "BASH" is not allowed)"},
      {"python3 -l", {}, R"(terminal command "python3" is not allowed)"},
      {"sh\xff", {}, R"(terminal command "sh\xff" is not allowed)"},
      {"sh;id", {}, R"(terminal command "sh;id" is not allowed)"},
      {"sh \"-l\"", {}, R"(terminal command argument "\"-l\"" is not allowed)"},
  };
  for (const auto& c : cases) {
    auto got = parseTerminalCommand(c.cmd);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.cmd << ": " << got.error().message;
      EXPECT_EQ(*got, c.words) << c.cmd;
    } else {
      ASSERT_FALSE(got) << c.cmd;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(WebsocketStreamWriter, OneMessagePerChunkWithPrefixNotCounted) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  http::WebSocketConn conn(sv[1], "");
  std::mutex mu;
  // Both writers share one connection and one mutex, so their frames cannot interleave. Standard
  // output goes as binary frames with no prefix, and errors as text frames prefixed "[stderr] ".
  websocketStreamWriter out{&conn, http::kBinaryMessage, "", &mu};
  websocketStreamWriter err{&conn, http::kTextMessage, "[stderr] ", &mu};
  auto [n1, st1] = out.Write("abc");
  EXPECT_EQ(n1, 3u);
  EXPECT_TRUE(st1);
  // The count is 5, the caller's bytes only, although 14 bytes of payload go out with the prefix.
  auto [n2, st2] = err.Write("oops\n");
  EXPECT_EQ(n2, 5u);
  EXPECT_TRUE(st2);

  // Frames as they arrive: FIN + opcode, length, payload (unmasked).
  std::string want = std::string("\x82\x03", 2) + "abc" + std::string("\x81\x0e", 2) + "[stderr] oops\n";
  std::string got(want.size(), '\0');
  size_t off = 0;
  while (off < got.size()) {
    ssize_t r = ::recv(sv[0], got.data() + off, got.size() - off, 0);
    ASSERT_GT(r, 0);
    off += static_cast<size_t>(r);
  }
  EXPECT_EQ(got, want);

  // A failed send is reported with the chunk's length.
  conn.Close();
  // After Close the write fails, yet it still reports the chunk's full length 4, so callers see
  // the failure only through the status.
  auto [n3, st3] = err.Write("late");
  EXPECT_EQ(n3, 4u);
  EXPECT_FALSE(st3);
  ::close(sv[0]);
}

}  // namespace
}  // namespace bk::handlers
