// The data copy on real trees: contents, nesting, permission bits, links
// that point outside, progress, errors, exclusive creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "services/storage/copy.h"
#include "test_support.h"

namespace bk::storage {
namespace {

using ::testing::HasSubstr;
using testing::fs::create_directories;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

// Bytes that differ from one position to the next, so that a shifted or
// truncated copy shows.
std::string Pattern(size_t n, char seed) {
  // Byte i is seed + (i * 31) % 251, because * and % group left to right. With seed 'a', byte 1 is
  // 'a' + 31, and the offsets repeat every 251 bytes, a prime period.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// Every entry under root: "d" for directories, "l:<text>" for links,
// "f:<hash of the contents>" for files, with the permission bits.
std::map<std::string, std::string> TreeSummary(const std::string& root) {
  // Entries are keyed by path relative to root, so two trees compare as maps. Symlinks are checked
  // first because is_directory follows them, and the iterator does not descend into linked
  // directories by default.
  std::map<std::string, std::string> out;
  for (auto& e : testing::fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    std::string p = e.path().string();
    std::string kind;
    if (e.is_symlink()) kind = "l:" + testing::fs::read_symlink(e.path()).string();
    else if (e.is_directory()) kind = "d";
    else kind = "f:" + std::to_string(std::hash<std::string>{}(ReadText(p)));
    // Permission bits are compared along with the kind, so a lost mode shows up as a difference.
    out[rel] = kind + " " + std::to_string(ModeOf(p));
  }
  return out;
}

class CopyTest : public ::testing::Test {
 protected:
  // umask 022 makes newly created directories 0755, which later checks rely on. The tree mixes an
  // empty file, a file over one chunk, restricted and executable modes, an empty directory, and
  // absolute, relative and dangling links.
  void SetUp() override {
    ::umask(022);
    WriteText(src() + "/empty", "");
    WriteText(src() + "/small", "hello");
    WriteText(src() + "/image/overlay2/l/big", Pattern((3u << 20) + 12345, 'a'));  // over one chunk
    WriteText(src() + "/image/overlay2/abc/diff/etc/config", Pattern(70000, 'c'));
    WriteText(src() + "/containers/x/secret.key", "k");
    ::chmod((src() + "/containers/x/secret.key").c_str(), 0600);
    WriteText(src() + "/bin/tool", "#!/bin/sh\n");
    ::chmod((src() + "/bin/tool").c_str(), 0755);
    create_directories(src() + "/volumes/empty-dir");
    ::chmod((src() + "/volumes").c_str(), 0700);
    testing::fs::create_symlink("/etc/hostname", src() + "/link-outside");
    testing::fs::create_symlink("../small", src() + "/image/relative-link");
    testing::fs::create_symlink("missing/target", src() + "/dangling");
  }
  std::string src() const { return dir_ / "src"; }
  std::string dst() const { return dir_ / "mnt/target"; }

  testing::TempDir dir_;
};

// The trees must match entry for entry, with links compared by their text, so links are expected
// to be copied rather than followed.
TEST_F(CopyTest, CopiesTreeContentsModesAndLinkTexts) {
  auto before = TreeSummary(src());
  std::vector<CopyTotals> seen;
  auto st = copyDir(src(), dst(), [&](const CopyTotals& t) { seen.push_back(t); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(TreeSummary(dst()), before);
  EXPECT_EQ(TreeSummary(src()), before);  // the source is only read
  EXPECT_EQ(testing::fs::read_symlink(dst() + "/link-outside"), "/etc/hostname");
  EXPECT_EQ(ModeOf(dst() + "/containers/x/secret.key"), 0600u);
  EXPECT_EQ(ModeOf(dst() + "/volumes"), 0700u);
  // The created target root is expected to be 0755.
  EXPECT_EQ(ModeOf(dst()), 0755u);
  // Totals grow and end at every byte of file content and every file and link.
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].Bytes, seen[i - 1].Bytes);
    EXPECT_GE(seen[i].Files, seen[i - 1].Files);
  }
  // The total is 5 bytes of "hello", 3 MiB + 12345 and 70000 bytes of pattern, 1 byte of "k" and
  // 10 bytes of "#!/bin/sh\n". The empty file adds 0.
  EXPECT_EQ(seen.back().Bytes, 5u + (3u << 20) + 12345 + 70000 + 1 + 10);
  // Six files and three links make nine. Directories are not counted.
  EXPECT_EQ(seen.back().Files, 9u);
}

// A trailing slash and "/." on the paths are accepted, and an existing empty target is used rather
// than refused.
TEST_F(CopyTest, IntoAnExistingEmptyDirectory) {
  create_directories(dst());
  ASSERT_TRUE(copyDir(src() + "/", dst() + "/."));
  EXPECT_EQ(TreeSummary(dst()), TreeSummary(src()));
}

TEST_F(CopyTest, StopsAtTheFirstError) {
  // An entry that cannot be created stops the copy where it stands.
  WriteText(dst() + "/image/overlay2/abc/diff/etc/config", "old");
  auto st = copyDir(src(), dst());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open " + dst() + "/image/overlay2/abc/diff/etc/config: file exists");
  EXPECT_EQ(ReadText(dst() + "/image/overlay2/abc/diff/etc/config"), "old");
  // Entries before it in name order were copied, those after it not.
  EXPECT_TRUE(testing::fs::exists(dst() + "/containers/x/secret.key"));
  EXPECT_FALSE(testing::fs::exists(dst() + "/image/overlay2/l/big"));
  EXPECT_FALSE(testing::fs::exists(dst() + "/image/relative-link"));
  EXPECT_FALSE(testing::fs::exists(dst() + "/link-outside"));
}

TEST_F(CopyTest, Failures) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string source, target, want;
  } cases[] = {
      {"missing source", [] {}, dir_ / "none", dst(), "stat " + dir_ / "none" + ": no such file or directory"},
      {"source is a file", [] {}, src() + "/small", dst(), "source data-root is not a directory"},
      {"file exists at the destination", [&] { WriteText(dst() + "/small", "old"); }, src(), dst(),
       "open " + dst() + "/small: file exists"},
      {"link exists at the destination", [&] { WriteText(dst() + "/dangling", "old"); }, src(), dst(),
       "symlink missing/target " + dst() + "/dangling: file exists"},
      {"target inside the source", [] {}, src(), src() + "/volumes/new",
       "target path overlaps the current Docker data-root"},
  };
  // Each case starts with no mnt directory and expects its message word for word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    testing::fs::remove_all(dir_ / "mnt", ec);
    c.setup();
    auto st = copyDir(c.source, c.target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
  }
  // The overlapping target is refused before anything is created inside the source.
  EXPECT_FALSE(testing::fs::exists(src() + "/volumes/new"));
}

// copyFile creates missing parents with mode 0755 and gives the file exactly the requested bits.
// It refuses an existing file and leaves that file's contents unchanged.
TEST_F(CopyTest, CopyFileIsExclusiveAndKeepsBits) {
  ASSERT_TRUE(internal::copyFile(src() + "/bin/tool", dir_ / "out/deep/tool", 0750));
  EXPECT_EQ(ReadText(dir_ / "out/deep/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(dir_ / "out/deep/tool"), 0750u);
  EXPECT_EQ(ModeOf(dir_ / "out/deep"), 0755u);
  auto again = internal::copyFile(src() + "/small", dir_ / "out/deep/tool", 0644);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("file exists"));
  EXPECT_EQ(ReadText(dir_ / "out/deep/tool"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace bk::storage
