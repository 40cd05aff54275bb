#include "base/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bk::files {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomicTest, ModesOfNewAndReplacedFiles) {
  bk::testing::TempDir dir;
  struct Case {
    const char* name;
    int existing;  // -1: no file yet
    mode_t want;
  } cases[] = {
      {"new", -1, 0640},          // the mode asked for
      {"kept", 0604, 0604},       // the replaced file's permissions
      {"setuid", 04755, 0755},    // set-user-ID never carries over
      {"setgid", 02750, 0750},    // nor set-group-ID
      {"sticky", 01777, 0777},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    if (c.existing >= 0) {
      bk::testing::WriteText(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing)), 0);
    }
    ASSERT_TRUE(WriteFileAtomic(path, "new content", 0640)) << c.name;
    EXPECT_EQ(ModeOf(path), c.want) << c.name;
    EXPECT_EQ(*ReadFile(path, 1024), "new content") << c.name;
  }
}

}  // namespace
}  // namespace bk::files
