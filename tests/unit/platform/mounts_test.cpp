// Reading the mount table.
#include "services/platform/mounts.h"

#include <gtest/gtest.h>

namespace bk::platform {
namespace {

// Only the octal escapes \040, \011, \012 and \134 are decoded, to space, tab, newline and
// backslash. Other escapes, truncated ones such as "\04" and a lone backslash stay verbatim.
// Decoding is a single pass, so "\134040" becomes "\040", not a space.
TEST(MountsTest, UnescapeMountField) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\\040b", "a b"},
      {"\\011\\012\\134", "\t\n\\"},
      {"\\134040", "\\040"},  // decoded text is not scanned again
      {"\\041x", "\\041x"},   // other sequences stay
      {"end\\04", "end\\04"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeMountField(c.in), c.want) << c.in;
}

// Fields are split on runs of whitespace and a trailing carriage return is dropped. Lines with
// fewer than four fields ("b /y" and the blank line) are skipped, the trailing two fields are
// optional, and the remaining entries keep their input order.
TEST(MountsTest, ParseProcMountsKeepsOrderAndSkipsShortLines) {
  auto got = internal::parseProcMounts("a /x ext4 rw 0 0\nb /y\n\n  c   /z  xfs  ro,noatime\r\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Source, "a");
  EXPECT_EQ(got[0].Options, "rw");
  EXPECT_EQ(got[1].MountPoint, "/z");
  EXPECT_EQ(got[1].Options, "ro,noatime");
}

}  // namespace
}  // namespace bk::platform
