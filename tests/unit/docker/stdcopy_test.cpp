// The demultiplexer of the Engine's multiplexed stream format.
#include "services/docker/stdcopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bk::docker {
namespace {

// Hands out a fixed text in reads of at most `step` bytes, then an optional
// error instead of the end.
class TextReader : public Reader {
 public:
  TextReader(std::string text, size_t step, std::optional<std::string> fail = std::nullopt)
      : text_(std::move(text)), step_(step), fail_(std::move(fail)) {}
  // Returns at most min(n, step, remaining) bytes per call. Once the text is used up it returns
  // the stored error if there is one, otherwise 0, which the reader interface treats as end of
  // stream.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_) return Fail(*fail_);
      return size_t{0};
    }
    size_t k = std::min({n, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t step_;
  std::optional<std::string> fail_;
  size_t pos_ = 0;
};

// Builds one frame of the multiplexed format: an 8-byte header whose first byte is the stream
// type, whose next three bytes are zero, and whose last four bytes hold the payload length
// big-endian. A 5-byte payload, for example, gets the bytes 00 00 00 05 in positions 4 to 7.
std::string Frame(unsigned char type, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

// What the sinks received, in order: "o:" for out, "e:" for err.
struct Collected {
  std::vector<std::string> order;
  std::string out, err;
  // The returned sinks capture this, so the Collected object must outlive every Demultiplex call
  // that uses them.
  ChunkSink Out() {
    return [this](std::string_view c) {
      order.push_back("o:" + std::string(c));
      out.append(c);
      return bk::Status{};
    };
  }
  ChunkSink Err() {
    return [this](std::string_view c) {
      order.push_back("e:" + std::string(c));
      err.append(c);
      return bk::Status{};
    };
  }
};

// Type 0 frames go to the out sink, and an empty frame produces no sink call at all, so only four
// chunks are expected from five frames.
TEST(DemultiplexTest, SplitsStreamsInArrivalOrderWhateverTheReadSizes) {
  std::string stream = Frame(1, "out one\n") + Frame(2, "err one\n") + Frame(0, "in\n") + Frame(1, "") +
                       Frame(1, "out two\n");
  // Steps of 1, 3, 8 and 9 bytes split headers and payloads at different points; the result must
  // not depend on where a read ends.
  for (size_t step : {1, 3, 8, 9, 4096}) {
    SCOPED_TRACE(step);
    TextReader r(stream, step);
    Collected c;
    ASSERT_TRUE(Demultiplex(r, c.Out(), c.Err()));
    EXPECT_EQ(c.order, (std::vector<std::string>{"o:out one\n", "e:err one\n", "o:in\n", "o:out two\n"}));
  }
}

// A type 3 frame becomes an error carrying its payload, and an unknown type is refused. A stream
// that ends inside a header or a payload ends with success: Frame(1, "defgh") is 13 bytes, so
// cutting it to 10 leaves the header plus "de", and "abcde" is delivered.
TEST(DemultiplexTest, Failures) {
  struct Case {
    std::string stream;
    std::optional<std::string> read_error;
    std::string want_error;  // "" for success
    std::string want_out;
  };
  std::vector<Case> cases = {
      {Frame(1, "a") + Frame(3, "disk on fire"), std::nullopt, "error from daemon in stream: disk on fire", "a"},
      {Frame(1, "a") + Frame(7, "x"), std::nullopt, "Unrecognized input header: 7", "a"},
      {Frame(1, "a") + "\x01\x00\x00", std::nullopt, "", "a"},              // a header cut short
      {Frame(1, "abc") + Frame(1, "defgh").substr(0, 10), std::nullopt, "", "abcde"},  // a cut frame
      {Frame(1, "a"), std::string("read: connection reset by peer"), "read: connection reset by peer", "a"},
  };
  for (const auto& c : cases) {
    // Reads of 2 bytes force every header to arrive in several pieces.
    TextReader r(c.stream, 2, c.read_error);
    Collected got;
    auto st = Demultiplex(r, got.Out(), got.Err());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.want_error);
    }
    EXPECT_EQ(got.out, c.want_out);
  }
}

// The err sink is left empty because only type 1 frames are sent; the first sink failure is
// returned and the second frame is never delivered.
TEST(DemultiplexTest, ASinkErrorStopsTheCopy) {
  TextReader r(Frame(1, "a") + Frame(1, "b"), 64);
  int calls = 0;
  auto st = Demultiplex(
      r,
      [&](std::string_view) {
        ++calls;
        return bk::Status(Fail("client gone"));
      },
      {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "client gone");
  EXPECT_EQ(calls, 1);
}

// A 3 MiB payload read in 64 KiB steps must arrive in three 1 MiB chunks. The 'A' and 'Z' markers
// check that the first and last bytes are kept in place.
TEST(DemultiplexTest, LargeFramesComeInBoundedPieces) {
  std::string payload(3u << 20, 'x');
  payload[0] = 'A';
  payload.back() = 'Z';
  TextReader r(Frame(2, payload) + Frame(1, "tail"), 1u << 16);
  std::vector<size_t> sizes;
  std::string err, out;
  auto st = Demultiplex(
      r,
      [&](std::string_view c) {
        out.append(c);
        return bk::Status{};
      },
      [&](std::string_view c) {
        sizes.push_back(c.size());
        err.append(c);
        return bk::Status{};
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(err, payload);
  EXPECT_EQ(out, "tail");
  EXPECT_EQ(sizes, (std::vector<size_t>{1u << 20, 1u << 20, 1u << 20}));
}

// CopyStream forwards the bytes unchanged, without reading any frame headers, and stops at the
// reader's end.
TEST(CopyStreamTest, CopiesToTheEnd) {
  TextReader r("plain tty output\r\n", 5);
  std::string got;
  ASSERT_TRUE(CopyStream(r, [&](std::string_view c) {
    got.append(c);
    return bk::Status{};
  }));
  EXPECT_EQ(got, "plain tty output\r\n");
}

}  // namespace
}  // namespace bk::docker
