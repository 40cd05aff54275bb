// The tree walk on real directories.
#include "services/storage/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using testing::WriteText;

TEST(WalkTest, OrderAndRelativeNames) {
  testing::TempDir dir;
  WriteText(dir / "b/y", "1");
  WriteText(dir / "b/x/deep", "2");
  WriteText(dir / "a", "3");
  std::vector<std::string> seen;
  auto st = walkTree(dir.path(), [&](const WalkEntry& e) {
    seen.push_back(e.rel);
    return Status();
  }, [](const Error& e) { return Status(Fail(e)); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/x", "b/x/deep", "b/y"}));
}

// A tree as deep as paths allow is walked on a thread with the server's
// small stack: the walk keeps its levels on the heap.
TEST(WalkTest, DeepTreeOnASmallStack) {
  testing::TempDir dir;
  std::string path = dir.path();
  int depth = 0;
  while (path.size() + 2 < 4000) {
    path += "/d";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    ++depth;
  }
  int seen = 0;
  Status st;
  Thread::Start([&] {
    st = walkTree(dir.path(), [&](const WalkEntry&) {
      ++seen;
      return Status();
    }, [](const Error& e) { return Status(Fail(e)); });
  })->join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(seen, depth);
}

}  // namespace
}  // namespace bk::storage
