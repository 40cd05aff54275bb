/*
 * Checks two readers of a /proc-style tree: one takes a process's session id from its stat file,
 * the other lists the processes of one session whose cgroup names a given container. FakeProc
 * builds a throwaway tree of made-up process directories under the temp directory, each with a
 * stat and a cgroup file. The tests pass its root where the code would otherwise read /proc. Each
 * FakeProc removes its tree again when it goes out of scope.
 */
#include "services/docker/exec.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace bk::docker {
namespace {

namespace fs = std::filesystem;

// A /proc of made-up processes: pid, comm, session id, cgroup text.
class FakeProc {
 public:
  // The directory name carries the test process's pid, so separate test binaries get separate
  // trees. remove_all first clears anything left by an earlier run that had the same pid.
  FakeProc() : root_(fs::temp_directory_path() / ("bk-proc-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~FakeProc() { fs::remove_all(root_); }
  void Add(int pid, const std::string& comm, int sid, const std::string& cgroup) {
    fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    // The session id lands in the sixth field, right after the parenthesised comm, state and
    // parent pid. The same value is also written into the fifth field.
    std::ofstream(dir / "stat") << pid << " (" << comm << ") S 1 " << sid << " " << sid << " 0 -1 4194560\n";
    std::ofstream(dir / "cgroup") << cgroup;
  }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

TEST(ExecSession, SessionOfCountsFieldsAfterTheCommand) {
  FakeProc proc;
  proc.Add(10, "sh", 10, "0::/docker/abc\n");
  // This comm contains ')' and fake fields, so the line reads "11 (odd) S 1 99 99 (name) S 1 10 10
  // ...". Counting from the first ')' would give 99, so the expected 10 shows that fields are
  // counted after the last ')'.
  proc.Add(11, "odd) S 1 99 99 (name", 10, "0::/docker/abc\n");
  EXPECT_EQ(internal::SessionOf(proc.root(), 10), 10);
  EXPECT_EQ(internal::SessionOf(proc.root(), 11), 10);
  EXPECT_EQ(internal::SessionOf(proc.root(), 12), std::nullopt);
}

TEST(ExecSession, MembersAreTheSessionsProcessesInTheContainer) {
  FakeProc proc;
  proc.Add(10, "sh", 10, "0::/docker/abc\n");       // the leader
  proc.Add(11, "sleep", 10, "0::/docker/abc\n");    // its child
  proc.Add(12, "sleep", 12, "0::/docker/abc\n");    // another session
  proc.Add(13, "sleep", 10, "0::/docker/other\n");  // another container
  fs::create_directories(proc.root() + "/self");
  auto members = internal::SessionMembers(proc.root(), 10, "abc");
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<int64_t>{10, 11}));
  // An empty container id or a session of 0 gives no members instead of matching every process.
  EXPECT_TRUE(internal::SessionMembers(proc.root(), 10, "").empty());
  EXPECT_TRUE(internal::SessionMembers(proc.root(), 0, "abc").empty());
}

}  // namespace
}  // namespace bk::docker
