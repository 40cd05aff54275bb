// Reading and rewriting the daemon's configuration file.
#include "services/platform/daemon_json.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.h"

namespace bk::platform {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Both a missing file and an empty file read as an empty object without error, and an empty object
// is written back as "{}\n".
TEST(DaemonJSONTest, MissingAndEmptyFilesReadAsEmptyAndWriteBackAsBraces) {
  TempDir dir;
  // The directory does not exist either; reading still succeeds.
  std::string path = dir / "docker/daemon.json";
  auto missing = readDaemonJSON(path);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  WriteText(path, "");
  auto empty = readDaemonJSON(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(writeDaemonJSON(path, *empty));
  EXPECT_EQ(ReadText(path), "{}\n");
}

TEST(DaemonJSONTest, WritesSortedIndentedEscapedWithTrailingLineFeed) {
  TempDir dir;
  std::string path = dir / "daemon.json";
  WriteText(path, R"({"b": [1, 2.5, true, null], "a": {"y": "<&>", "x": {}}, "c": []})");
  auto config = readDaemonJSON(path);
  ASSERT_TRUE(config);
  ASSERT_TRUE(writeDaemonJSON(path, *config));
  EXPECT_EQ(ReadText(path),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": {},\n"
            "    \"y\": \"\\u003c\\u0026\\u003e\"\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": []\n"
            "}\n");
}

// New files get mode 0644 and created parent directories get 0755; an existing file keeps whatever
// mode it had.
TEST(DaemonJSONTest, ModesAndDirectory) {
  TempDir dir;
  // A new file in a missing directory: the directory is made, the file is 0644.
  std::string fresh = dir / "etc/docker/daemon.json";
  ASSERT_TRUE(writeDaemonJSON(fresh, {{"debug", true}}));
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "etc/docker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // An existing file keeps its mode; no temp file is left beside it.
  ASSERT_EQ(::chmod(fresh.c_str(), 0600), 0);
  ASSERT_TRUE(writeDaemonJSON(fresh, {{"debug", false}}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(fresh), "{\n  \"debug\": false\n}\n");
  int entries = 0;
  for (const auto& e : testing::fs::directory_iterator(dir / "etc/docker")) {
    (void)e;
    ++entries;
  }
  // Only daemon.json itself may remain, so nothing the write staged beside the file is left
  // behind.
  EXPECT_EQ(entries, 1);
}

// Writing through a symlink replaces the content of its target and leaves the link itself in place
// as a link.
TEST(DaemonJSONTest, SymlinkedFileIsWrittenAtItsTarget) {
  TempDir dir;
  std::string real = dir / "managed/daemon.json";
  WriteText(real, "{}");
  std::string link = dir / "docker/daemon.json";
  testing::fs::create_directories(dir / "docker");
  testing::fs::create_symlink(real, link);
  ASSERT_TRUE(writeDaemonJSON(link, {{"debug", true}}));
  EXPECT_TRUE(testing::fs::is_symlink(link));
  EXPECT_EQ(ReadText(real), "{\n  \"debug\": true\n}\n");
}

// Text that is not JSON fails with a syntax error. Valid JSON that is not an object (an array,
// null or a string) fails with a type error naming what was found. Both are checked by substring.
TEST(DaemonJSONTest, UnreadableOrNotAnObjectIsAnError) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"{not json", "invalid JSON"},
      {"[1, 2]", "json: cannot unmarshal array into value of type object"},
      {"null", "json: cannot unmarshal null into value of type object"},
      {"\"text\"", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "daemon.json";
    WriteText(path, c.content);
    auto got = readDaemonJSON(path);
    ASSERT_FALSE(got) << c.content;
    EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.want));
  }
  // A directory in place of the file is a read error, not an empty config.
  testing::fs::create_directories(dir / "dir.json");
  auto got = readDaemonJSON(dir / "dir.json");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, ::testing::HasSubstr("is a directory"));
}

}  // namespace
}  // namespace bk::platform
