#include "base/lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bk::lines {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  std::string error;
};

// Feeds the pieces one by one, then finishes.
Outcome Split(size_t max, Overlong policy, const std::vector<std::string>& pieces) {
  Splitter s(max, policy);
  Outcome out;
  auto emit = [&](std::string_view l) { out.lines.emplace_back(l); };
  for (const auto& p : pieces) {
    if (auto st = s.Feed(p, emit); !st) {
      out.error = st.error().message;
      return out;
    }
    EXPECT_LE(s.Pending(), max);
  }
  s.Finish(emit);
  return out;
}

using Lines = std::vector<std::string>;

TEST(SplitterTest, Table) {
  struct Case {
    const char* name;
    Overlong policy;
    std::vector<std::string> pieces;
    Lines want;
    std::string error;
  } cases[] = {
      {"plain", Overlong::kFail, {"a\nbb\n"}, {"a", "bb"}, ""},
      {"crlf removed once", Overlong::kFail, {"a\r\n\r\r\n"}, {"a", "\r"}, ""},
      {"empty lines kept", Overlong::kFail, {"\n\n"}, {"", ""}, ""},
      {"pieces joined", Overlong::kFail, {"ab", "c\nd", "e"}, {"abc", "de"}, ""},
      {"limit fits", Overlong::kFail, {"abcd\n"}, {"abcd"}, ""},
      {"cr counts", Overlong::kFail, {"abc\r", "\n"}, {"abc"}, ""},
      {"fail past limit", Overlong::kFail, {"abc", "de\n"}, {}, "line longer than 4 bytes"},
      {"fail without line feed", Overlong::kFail, {"abcde"}, {}, "line longer than 4 bytes"},
      {"cut", Overlong::kCut, {"abcdefghij\nk\n"}, {"abcd", "efgh", "ij", "k"}, ""},
      {"cut across pieces", Overlong::kCut, {"abc", "defg", "hi"}, {"abcd", "efgh", "i"}, ""},
      {"skip", Overlong::kSkip, {"ok\nabcdefghij\nfine\n"}, {"ok", "fine"}, ""},
      {"skip across pieces", Overlong::kSkip, {"abc", "de", "fgh", "ij\nz"}, {"z"}, ""},
      {"skip at the end", Overlong::kSkip, {"a\nbcdefg"}, {"a"}, ""},
  };
  for (const auto& c : cases) {
    auto got = Split(4, c.policy, c.pieces);
    EXPECT_EQ(got.lines, c.want) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

TEST(SplitterTest, AStreamWithoutLineFeedsHoldsNoMoreThanTheLimit) {
  Splitter s(64 * 1024, Overlong::kCut);
  size_t emitted = 0, longest = 0;
  std::string piece(10000, 'x');
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(s.Feed(piece, [&](std::string_view l) {
      emitted += l.size();
      longest = std::max(longest, l.size());
    }));
    ASSERT_LE(s.Pending(), 64u * 1024);
  }
  s.Finish([&](std::string_view l) { emitted += l.size(); });
  EXPECT_EQ(emitted, 10000u * 1000);
  EXPECT_EQ(longest, 64u * 1024);
}

}  // namespace
}  // namespace bk::lines
