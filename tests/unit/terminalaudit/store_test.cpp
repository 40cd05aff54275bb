/*
 * Checks the audit Store, which appends one JSON event per line to state/terminal-audit.jsonl
 * under a data directory. The same Store lists events newest first, with exact filters, a since
 * bound and a limit. Listing reads across the current file and one rotated ".1" file. The tests
 * also cover cut fields, a per-address cap on refusals, symbolic-link refusal and concurrent
 * appends. Each test gets a fresh temporary directory and a background context. Helpers read the
 * file or write to it directly, so corrupt lines can be planted behind the Store's back.
 */
#include "services/terminalaudit/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "support/temp_dir.h"

namespace bk::terminalaudit {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means mkdtemp failed, and every test would then write to the wrong place.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    ctx_ = Context::Background();
  }

  // Where Store(dir_) is expected to write; the assertions read this file directly.
  std::string LogPath() const { return dir_ + "/state/terminal-audit.jsonl"; }

  // Bypasses the Store to plant arbitrary bytes, creating "state" first because the Store may not
  // have made it yet.
  void AppendRaw(const std::string& text) {
    fs::create_directories(dir_ + "/state");
    std::ofstream(LogPath(), std::ios::app) << text;
  }

  // Splits on line feeds; a last line without a line feed is still returned.
  std::vector<std::string> FileLines() const {
    std::ifstream in(LogPath());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  Event Ev(std::string name, std::string container, std::string message = "") {
    Event e;
    e.Event = std::move(name);
    e.ContainerID = std::move(container);
    e.Message = std::move(message);
    return e;
  }

  bk::testing::TempDir tmp_;
  std::string dir_;
  ContextPtr ctx_;
};

// With no data directory, Append succeeds without writing and Path is "".
TEST_F(StoreTest, WithoutDataDirAppendWritesNothingAndListIsEmpty) {
  Store s("");
  EXPECT_EQ(s.Path(), "");
  ASSERT_TRUE(s.Append(ctx_, Ev("open", "c1")));
  auto list = s.List(ctx_, "", "", "", 0);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, NoFileYetListsEmptyAndFirstAppendCreatesStateAndFile) {
  Store s(dir_);
  auto list = s.List(ctx_, "", "", "", 0);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // Listing never creates the state directory.
  EXPECT_FALSE(fs::exists(dir_ + "/state"));

  // Fixing the umask at 022 makes the checked modes independent of the environment. The directory
  // comes out 0755, and the file comes out 0600, tighter than the umask alone would give.
  mode_t old = ::umask(022);
  auto st = s.Append(ctx_, Ev("open", "c1"));
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message;

  struct stat sb{};
  ASSERT_EQ(::stat((dir_ + "/state").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(LogPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(FileLines().size(), 1u);
}

TEST_F(StoreTest, AppendFillsIdAndTimestampAndWritesKeysInOrder) {
  Store s(dir_);
  Event open = Ev("open", "abc");
  open.Remote = "127.0.0.1:5000";
  open.Command = "/bin/sh -l";
  open.TTY = true;
  open.Rows = 24;
  open.Cols = 80;
  ASSERT_TRUE(s.Append(ctx_, open));
  Event close = open;
  close.Event = "close";
  close.DurationMs = 1234;
  ASSERT_TRUE(s.Append(ctx_, close));
  Event keep = Ev("deny", "x", "m");
  keep.ID = "given-id";
  keep.Timestamp = "2020-01-02T03:04:05Z";
  ASSERT_TRUE(s.Append(ctx_, keep));

  auto lines = FileLines();
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  // The id is 14 digits, a dot and 9 digits, and the timestamp is UTC to the second. Keys come in
  // a fixed order, and empty fields such as message are left out.
  std::regex open_re(
      R"re(^\{"id":"(\d{14}\.\d{9})","timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)","event":"open",)re"
      R"re("containerId":"abc","remote":"127.0.0.1:5000","command":"/bin/sh -l","tty":true,)re"
      R"re("rows":24,"cols":80\}$)re");
  ASSERT_TRUE(std::regex_match(lines[0], m, open_re)) << lines[0];
  // The id and the timestamp come from the same instant.
  std::string id = m[1], ts = m[2];
  // Rebuilds the id's leading digits from the timestamp: "2020-01-02T03:04:05Z" gives
  // "20200102030405".
  std::string digits = ts.substr(0, 4) + ts.substr(5, 2) + ts.substr(8, 2) + ts.substr(11, 2) +
                       ts.substr(14, 2) + ts.substr(17, 2);
  EXPECT_EQ(id.substr(0, 14), digits);
  EXPECT_NE(lines[1].find(R"("cols":80,"durationMs":1234})"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("message"), std::string::npos);
  EXPECT_EQ(lines[2],
            R"({"id":"given-id","timestamp":"2020-01-02T03:04:05Z","event":"deny","containerId":"x","message":"m"})");
}

TEST_F(StoreTest, EndedContextWritesNothing) {
  Store s(dir_);
  auto ctx = Context::WithCancel(ctx_);
  ctx->Cancel();
  // A cancelled context fails before anything is created, with the message "context canceled";
  // List fails the same way.
  auto st = s.Append(ctx, Ev("open", "c1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_FALSE(fs::exists(LogPath()));
  auto list = s.List(ctx, "", "", "", 0);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "context canceled");
}

TEST_F(StoreTest, AppendReportsFileSystemErrors) {
  // The data directory is a plain file: "state" cannot be created.
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  Store s(file);
  auto st = s.Append(ctx_, Ev("open", "c1"));
  ASSERT_FALSE(st);
  // File-system errors surface as "<operation> <path>: <reason>".
  EXPECT_EQ(st.error().message, "mkdir " + file + ": not a directory");
}

TEST_F(StoreTest, LimitTable) {
  Store s(dir_);
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += json::Marshal(boost::json::value_from(Ev("open", "c" + std::to_string(i)))) + "\n";
  }
  AppendRaw(text);
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 200}, {-5, 200}, {501, 200}, {500, 500}, {1, 1}, {3, 3}, {200, 200}};
  for (const auto& c : cases) {
    auto list = s.List(ctx_, "", "", "", c.limit);
    ASSERT_TRUE(list) << c.limit;
    ASSERT_EQ(list->size(), c.want) << "limit " << c.limit;
    // Newest first: the last line of the file leads.
    EXPECT_EQ(list->front().ContainerID, "c599");
    // The oldest kept event is c(600 - want), e.g. c400 for 200 events.
    EXPECT_EQ(list->back().ContainerID, "c" + std::to_string(600 - c.want));
  }
}

TEST_F(StoreTest, FiltersAreExactAndNewestFirst) {
  Store s(dir_);
  for (auto [name, c] : std::vector<std::pair<std::string, std::string>>{
           {"open", "a"}, {"close", "a"}, {"open", "b"}, {"open", "a"}, {"deny", "A"}, {"open", "A"}}) {
    Event e = Ev(name, c);
    // The suffix is the number of lines before this append, so "open-a-3" is the fourth event.
    e.Command = name + "-" + c + "-" + std::to_string(FileLines().size());
    ASSERT_TRUE(s.Append(ctx_, e));
  }
  auto list = s.List(ctx_, "a", "open", "", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Command, "open-a-3");
  EXPECT_EQ((*list)[1].Command, "open-a-0");

  list = s.List(ctx_, "", "open", "", 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 4u);
  list = s.List(ctx_, "A", "", "", 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // Filters are exact and case-sensitive, so "OPEN" matches nothing and "A" is distinct from "a".
  list = s.List(ctx_, "", "OPEN", "", 0);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, SinceFilter) {
  Store s(dir_);
  auto line = [](std::string id, std::string ts) {
    Event e;
    e.ID = std::move(id);
    e.Timestamp = std::move(ts);
    e.Event = "open";
    return json::Marshal(boost::json::value_from(e)) + "\n";
  };
  AppendRaw(line("old", "2024-01-01T10:00:00Z") + line("edge", "2024-01-01T11:00:00Z") +
            line("bad", "yesterday") + line("new", "2024-01-01T12:00:00Z"));
  auto ids = [&](std::string since) {
    auto list = s.List(ctx_, "", "", since, 0);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& e : *list) out.push_back(e.ID);
    return out;
  };
  using V = std::vector<std::string>;
  // An empty or unparseable since keeps everything. A line whose own timestamp cannot be parsed,
  // like "bad", is always kept.
  EXPECT_EQ(ids(""), (V{"new", "bad", "edge", "old"}));
  EXPECT_EQ(ids("not a time"), (V{"new", "bad", "edge", "old"}));
  // The bound is trimmed and inclusive, so "edge" at exactly 11:00:00Z stays.
  EXPECT_EQ(ids("  2024-01-01T11:00:00Z  "), (V{"new", "bad", "edge"}));
  // 12:00+01:00 is 11:00Z, so "edge" still counts.
  EXPECT_EQ(ids("2024-01-01T12:00:00+01:00"), (V{"new", "bad", "edge"}));
  // Half a second past 11:00 excludes "edge", so fractions are compared.
  EXPECT_EQ(ids("2024-01-01T11:00:00.5Z"), (V{"new", "bad"}));
  EXPECT_EQ(ids("2030-01-01T00:00:00Z"), (V{"bad"}));
}

TEST_F(StoreTest, CorruptLinesAreSkipped) {
  Store s(dir_);
  ASSERT_TRUE(s.Append(ctx_, Ev("open", "c1")));
  // Non-JSON, empty, negative rows, a non-object and a truncated object are all skipped, not
  // errors.
  AppendRaw("not json\n\n{\"event\":\"open\",\"rows\":-1}\n[1,2]\n{\"event\":\n");
  ASSERT_TRUE(s.Append(ctx_, Ev("close", "c1")));
  // Keys match without regard to letter case, unknown keys are ignored, and a last line with no
  // line feed is read.
  AppendRaw(R"({"EVENT":"deny","containerid":"c2","extra":{"x":1}})");  // no final line feed
  auto list = s.List(ctx_, "", "", "", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Event, "deny");
  EXPECT_EQ((*list)[0].ContainerID, "c2");
  EXPECT_EQ((*list)[1].Event, "close");
  EXPECT_EQ((*list)[2].Event, "open");
}

TEST_F(StoreTest, OverlongAndCorruptLinesAreSkipped) {
  Store s(dir_);
  ASSERT_TRUE(s.Append(ctx_, Ev("open", "c1")));
  // 65,535 bytes and the line feed fit: read, and skipped as not an event.
  AppendRaw(std::string(kMaxLineBytes - 1, 'x') + "\n");
  // One byte more is too long; so is a line that never ends in a read.
  AppendRaw(std::string(kMaxLineBytes, 'x') + "\n");
  AppendRaw(std::string(3 * kMaxLineBytes, '{') + "\n");
  AppendRaw("{\"id\":\n");
  ASSERT_TRUE(s.Append(ctx_, Ev("close", "c1")));
  auto list = s.List(ctx_, "", "", "", 0);
  // Overlong lines are skipped, not errors, so the listing still succeeds.
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Event, "close");
  EXPECT_EQ((*list)[1].Event, "open");
}

TEST_F(StoreTest, FieldsAnOutsiderChoosesAreCut) {
  Store s(dir_);
  Event e = Ev("deny", std::string(60000, 'c'));
  // The container id is cut to 4096 bytes. The command is cut to below kMaxCommandBytes at a
  // character boundary, so the straddling "é" is dropped whole.
  e.Command = std::string(kMaxCommandBytes - 1, 'x') + "\xc3\xa9tail";  // a two-byte character across the cut
  ASSERT_TRUE(s.Append(ctx_, e));
  auto list = s.List(ctx_, "", "", "", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ContainerID, std::string(4096, 'c'));
  EXPECT_EQ((*list)[0].Command, std::string(kMaxCommandBytes - 1, 'x'));
}

TEST_F(StoreTest, RefusalsStayShortAndOneAddressCannotPushOlderEventsOut) {
  // A 64 KiB rotation size, which 2100 full-size refusals would overrun many times if they were
  // kept.
  Store s(dir_, 64 * 1024);
  Event open = Ev("open", "c1");
  open.Remote = "192.0.2.1";
  ASSERT_TRUE(s.Append(ctx_, open));
  // A refused 8 KB command whose message repeats it, 2,100 times.
  const std::string cmd = "/bin/sh " + std::string(8000, 'A');
  for (int i = 0; i < 2100; ++i) {
    Event deny = Ev("deny", "c1", "terminal command argument \"" + cmd + "\" is not allowed");
    deny.Command = cmd;
    // Ports differ on every connection, so the cap must key on the address alone.
    deny.Remote = "198.51.100.7:" + std::to_string(40000 + i);  // a port per connection
    ASSERT_TRUE(s.Append(ctx_, deny));
  }
  auto lines = FileLines();
  ASSERT_EQ(lines.size(), 1u + kRefusalsPerWindow);
  EXPECT_FALSE(fs::exists(LogPath() + ".1"));
  // Kept refusals are cut to under 1 KB each, so no rotation happens and the open event stays.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_LT(lines[i].size(), 1024u) << lines[i].size();
  auto list = s.List(ctx_, "", "open", "", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Another address is recorded still.
  Event other = Ev("deny", "c1", "no");
  other.Remote = "203.0.113.9";
  ASSERT_TRUE(s.Append(ctx_, other));
  EXPECT_EQ(FileLines().size(), 2u + kRefusalsPerWindow);
}

TEST_F(StoreTest, AFailedWriteIsAnErrorAndTheSettingIsKept) {
  // The data directory is a file: the state directory cannot be made.
  std::ofstream(dir_ + "/file") << "x";
  Store open_store(dir_ + "/file");
  EXPECT_FALSE(open_store.FailClosed());
  // The third argument turns on FailClosed, which defaults to false; the appends into an unusable
  // directory all fail.
  Store closed(dir_ + "/file", kRotateBytes, true);
  EXPECT_TRUE(closed.FailClosed());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(closed.Append(ctx_, Ev("open", "c1")));
}

TEST_F(StoreTest, RotatesToOneOlderFileAndListsBoth) {
  // Rotation at 1000 bytes keeps the current file and one ".1". The listing covers exactly the
  // lines in both, in order, so the only events lost are the ones rotated out past ".1".
  Store s(dir_, 1000);
  for (int i = 0; i < 30; ++i) {
    Event e = Ev("open", "c" + std::to_string(i));
    ASSERT_TRUE(s.Append(ctx_, e));
  }
  // Each file stays near the limit; only one older file is kept.
  EXPECT_LE(fs::file_size(LogPath()), 1000u);
  EXPECT_LE(fs::file_size(LogPath() + ".1"), 1000u);
  EXPECT_FALSE(fs::exists(LogPath() + ".2"));
  auto list = s.List(ctx_, "", "", "", 500);
  ASSERT_TRUE(list);
  size_t kept = FileLines().size();
  std::ifstream older(LogPath() + ".1");
  for (std::string l; std::getline(older, l);) ++kept;
  ASSERT_EQ(list->size(), kept);
  ASSERT_GT(kept, 10u);
  for (size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].ContainerID, "c" + std::to_string(29 - i));  // newest first, across both files
  }
}

TEST_F(StoreTest, ALinkInTheFilesPlaceIsRefused) {
  Store s(dir_);
  std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "";
  fs::create_directories(dir_ + "/state");
  fs::create_symlink(target, LogPath());
  auto st = s.Append(ctx_, Ev("open", "c1"));
  ASSERT_FALSE(st);
  // A symbolic link at the log path is refused with the error text for too many link levels, and
  // its target stays empty; listing fails as well.
  EXPECT_EQ(st.error().message, "open " + LogPath() + ": too many levels of symbolic links");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(s.List(ctx_, "", "", "", 0));
}

TEST_F(StoreTest, ConcurrentAppendsNeverMixLines) {
  Store s(dir_);
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e = Ev("open", "t" + std::to_string(t));
        // Messages of 2000 to 3750 bytes make lines long enough that unsynchronised writes could
        // interleave.
        e.Message = std::string(2000 + t * 250, static_cast<char>('a' + t));
        e.DurationMs = i;
        ASSERT_TRUE(s.Append(ctx_, e));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto lines = FileLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    // Each line parses whole and carries its own thread's message, so no two appends mixed.
    auto e = EventFromJSON(l);
    ASSERT_TRUE(e) << l.substr(0, 80);
    // Container "t3" gives thread index 3.
    int t = e->ContainerID[1] - '0';
    EXPECT_EQ(e->Message, std::string(2000 + t * 250, static_cast<char>('a' + t)));
    // One thread's lines keep their order.
    EXPECT_EQ(e->DurationMs, next[t]++);
  }
  auto list = s.List(ctx_, "t3", "", "", 500);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kEach));
}

}  // namespace
}  // namespace bk::terminalaudit
