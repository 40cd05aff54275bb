/*
 * Checks three parts of the terminal session through case tables and a peer that records what it
 * is sent. parseTerminalCommand turns a command line into words or an error message.
 * WebSocketStreamWriter sends each written chunk as one peer message, adding an optional prefix,
 * and several writers can share one mutex. parseControl reads a JSON resize message into rows and
 * columns, or into an error with a code and a reason.
 */
#include "services/terminal/session.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace bk::terminal {
namespace {

// A blank command gives "/bin/sh", and words split on runs of whitespace. Names must match
// exactly, letter case included, and quotes are not removed. The name is checked before the
// arguments, and the arguments in order, so "sh -l -L" is reported for "-L".
TEST(ParseTerminalCommand, Table) {
  using V = std::vector<std::string>;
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
  // ASSERT ends the test at the first case whose outcome is wrong, so a failing case hides the
  // cases after it.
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

// A peer that records the messages written to it.
class RecordingPeer : public Peer {
 public:
  // Read always fails; only writes are of interest here.
  Result<Message> Read() override { return Fail("closed"); }
  Status Write(int type, std::string_view data) override {
    // After Close, writes fail the way a closed socket does, which stands for a failed send.
    if (closed) return Fail("use of closed network connection");
    messages.push_back({type, std::string(data)});
    return {};
  }
  void Close() override { closed = true; }
  void CloseWith(int, std::string_view) override { closed = true; }
  std::vector<Message> messages;
  bool closed = false;
};

TEST(WebsocketStreamWriter, OneMessagePerChunkWithPrefixNotCounted) {
  RecordingPeer peer;
  std::mutex mu;
  // Both writers share one peer and one mutex; standard output goes as binary with no prefix,
  // standard error as text with "[stderr] " in front.
  internal::WebSocketStreamWriter out{&peer, kBinaryMessage, "", &mu};
  internal::WebSocketStreamWriter err{&peer, kTextMessage, "[stderr] ", &mu};
  auto [n1, st1] = out.Write("abc");
  EXPECT_EQ(n1, 3u);
  EXPECT_TRUE(st1);
  auto [n2, st2] = err.Write("oops\n");
  // The count is the caller's 5 bytes, not the 14 sent with the prefix.
  EXPECT_EQ(n2, 5u);
  EXPECT_TRUE(st2);
  ASSERT_EQ(peer.messages.size(), 2u);
  EXPECT_EQ(peer.messages[0].type, kBinaryMessage);
  EXPECT_EQ(peer.messages[0].data, "abc");
  EXPECT_EQ(peer.messages[1].type, kTextMessage);
  EXPECT_EQ(peer.messages[1].data, "[stderr] oops\n");

  // A failed send is reported with the chunk's length.
  peer.Close();
  auto [n3, st3] = err.Write("late");
  EXPECT_EQ(n3, 4u);
  EXPECT_FALSE(st3);
}

TEST(WebsocketStreamWriter, TextThatIsNotUTF8GoesOutAsBinary) {
  RecordingPeer peer;
  // A null mutex is accepted when there is a single writer.
  internal::WebSocketStreamWriter err{&peer, kTextMessage, "[stderr] ", nullptr};
  (void)err.Write("\xff\xfe");
  (void)err.Write("caf\xc3\xa9");
  ASSERT_EQ(peer.messages.size(), 2u);
  // A chunk that is not valid UTF-8 is sent as binary but keeps its prefix; the valid two-byte "é"
  // stays text.
  EXPECT_EQ(peer.messages[0].type, kBinaryMessage);
  EXPECT_EQ(peer.messages[0].data, "[stderr] \xff\xfe");
  EXPECT_EQ(peer.messages[1].type, kTextMessage);
}

TEST(ParseControl, Table) {
  struct Case {
    const char* text;
    int code;  // 0: accepted
    uint32_t rows, cols;
  };
  // Key order and extra keys do not matter. Rows of 5 become 10 and columns of 1000 become 240,
  // and zeros become 10 and 40. A number too large for 64 bits, a negative, fractional or quoted
  // number, a missing field, a non-object or non-JSON gives 1007. A known-shaped object with an
  // unknown type, letter case included, gives 1003.
  const Case cases[] = {
      {R"({"type":"resize","rows":30,"cols":100})", 0, 30, 100},
      {R"({"cols":100,"rows":30,"type":"resize","extra":1})", 0, 30, 100},
      {R"({"type":"resize","rows":5,"cols":1000})", 0, 10, 240},
      {R"({"type":"resize","rows":0,"cols":0})", 0, 10, 40},
      {R"({"type":"resize","rows":99999999999999999999,"cols":80})", 1007, 0, 0},
      {R"({"type":"resize","rows":18446744073709551615,"cols":80})", 0, 80, 80},
      {R"({"type":"resize","rows":-1,"cols":80})", 1007, 0, 0},
      {R"({"type":"resize","rows":24.5,"cols":80})", 1007, 0, 0},
      {R"({"type":"resize","rows":"24","cols":80})", 1007, 0, 0},
      {R"({"type":"resize","rows":24})", 1007, 0, 0},
      {R"({"type":"paste","data":"x"})", 1003, 0, 0},
      {R"({"type":"RESIZE","rows":24,"cols":80})", 1003, 0, 0},
      {R"({"rows":24,"cols":80})", 1007, 0, 0},
      {R"([1,2])", 1007, 0, 0},
      {"ls -l\r", 1007, 0, 0},
      {"", 1007, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = internal::parseControl(c.text);
    if (c.code == 0) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().reason;
      EXPECT_EQ(got->rows, c.rows) << c.text;
      EXPECT_EQ(got->cols, c.cols) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code, c.code) << c.text;
      // Every refusal carries a nonempty reason.
      EXPECT_FALSE(got.error().reason.empty());
    }
  }
}

}  // namespace
}  // namespace bk::terminal
