/*
 * Tests the on-disk Store of compose projects under <data dir>/compose/<name>. It covers listing,
 * create, update, import and delete, and how the primary compose file is chosen and recorded. Name
 * checks keep every path inside the root. Writes are staged, so nothing is left behind when the
 * context ends, and symbolic links are never followed. Names renders a file list as names with "*"
 * on the primary, so order and primary are compared in one vector. A last test checks the Go-style
 * path helpers.
 */
#include "services/compose/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "compose/test_support.h"
#include "base/json.h"
#include "base/paths.h"
#include "services/compose/names.h"

namespace bk::compose {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using testing::kTwoServices;
namespace fs = std::filesystem;

// A minimal valid compose file with one service.
const std::string kYAML = "services:\n  web:\n    image: busybox\n";

std::vector<std::string> Names(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name + (f.Primary ? "*" : ""));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  Store store_{tmp_.path()};
  ContextPtr ctx_ = Context::Background();

  // The folder holding all project folders.
  std::string Root() const { return tmp_ / "compose"; }
  std::string ProjectDir(const std::string& name) const { return Root() + "/" + name; }
};

// A missing root and an empty root both list as empty, and the list serialises as "[]", not null.
TEST_F(StoreTest, ListOfAbsentOrEmptyRootIsEmpty) {
  auto list = store_.List(ctx_);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(json::Marshal(boost::json::value_from(*list)), "[]");

  fs::create_directories(Root());
  list = store_.List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// A data dir of blanks alone is trimmed to empty, and every operation then fails with the same
// message.
TEST_F(StoreTest, EmptyDataDirRefusesEveryOperation) {
  Store store("  \t ");
  EXPECT_EQ(store.DataDir(), "");
  const std::string want = "data_dir is required for compose projects";
  EXPECT_EQ(store.List(ctx_).error().message, want);
  EXPECT_EQ(store.Get(ctx_, "web").error().message, want);
  EXPECT_EQ(store.Create(ctx_, "web", kYAML, "", "", {}).error().message, want);
  EXPECT_EQ(store.Delete(ctx_, "web").error().message, want);
}

TEST_F(StoreTest, DataDirIsTrimmed) {
  Store store("  " + tmp_.path() + "\n");
  EXPECT_EQ(store.DataDir(), tmp_.path());
}

// Only folders with a valid name that hold a compose file count, and the result is sorted by name.
TEST_F(StoreTest, ListSkipsOddEntriesAndSortsByName) {
  ASSERT_TRUE(store_.Create(ctx_, "zeta", kYAML, "", "", {}));
  ASSERT_TRUE(store_.Create(ctx_, "alpha", kYAML, "A=1\n", "", {}));
  fs::create_directories(ProjectDir("empty"));                  // no compose file
  WriteText(ProjectDir("empty") + "/notes.txt", "x");
  WriteText(ProjectDir("with space") + "/compose.yaml", kYAML);  // invalid name
  WriteText(Root() + "/loose.yaml", kYAML);                     // a regular file

  auto list = store_.List(ctx_);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "alpha");
  EXPECT_EQ((*list)[1].Name, "zeta");
  // Summaries carry names and flags only.
  EXPECT_EQ((*list)[0].YAML, "");
  EXPECT_EQ((*list)[0].Env, "");
  ASSERT_EQ((*list)[0].Files.size(), 1u);
  EXPECT_EQ((*list)[0].Files[0].Content, "");
  EXPECT_TRUE((*list)[0].Files[0].Primary);
  auto o = boost::json::value_from((*list)[0]).as_object();
  EXPECT_FALSE(o.contains("yaml"));
  EXPECT_FALSE(o.contains("env"));
  EXPECT_EQ(json::Marshal(o["files"]), R"([{"name":"compose.yaml","primary":true}])");
}

// A context ended beforehand fails with "context canceled", and Create leaves no folder.
TEST_F(StoreTest, CancelledContextFailsAtOnce) {
  auto ctx = Context::WithCancel(ctx_);
  ctx->Cancel();
  EXPECT_EQ(store_.List(ctx).error().message, "context canceled");
  EXPECT_EQ(store_.Create(ctx, "web", kYAML, "", "", {}).error().message, "context canceled");
  EXPECT_FALSE(fs::exists(ProjectDir("web")));
}

// With YAML only, the primary is compose.yaml. The file gets mode 0644 and the folder 0755, and an
// empty env writes no .env. UpdatedAt must be RFC 3339 with a Z or an offset.
TEST_F(StoreTest, CreateWithYAMLOnlyWritesComposeYAML) {
  auto p = store_.Create(ctx_, "web", kYAML, "", "", {});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, "web");
  EXPECT_EQ(p->Path, ProjectDir("web") + "/compose.yaml");
  EXPECT_EQ(p->PrimaryFile, "compose.yaml");
  EXPECT_EQ(p->YAML, kYAML);
  EXPECT_EQ(Names(p->Files), std::vector<std::string>{"compose.yaml*"});
  EXPECT_TRUE(std::regex_match(p->UpdatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << p->UpdatedAt;
  EXPECT_EQ(ReadText(ProjectDir("web") + "/compose.yaml"), kYAML);
  EXPECT_EQ(ModeOf(ProjectDir("web") + "/compose.yaml"), 0644u);
  EXPECT_EQ(ModeOf(ProjectDir("web")), 0755u);
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/.env"));
  // No temp files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ProjectDir("web")), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, CreateWithPrimaryFileName) {
  // Blanks around the primary name are trimmed.
  auto p = store_.Create(ctx_, "web", kYAML, "", " docker-compose.yml ", {});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->PrimaryFile, "docker-compose.yml");
  // The primary is flagged whatever its name.
  EXPECT_EQ(Names(p->Files), std::vector<std::string>{"docker-compose.yml*"});
}

// Creating over an existing project is refused, and its file stays as it was.
TEST_F(StoreTest, CreateOverExistingProjectFails) {
  ASSERT_TRUE(store_.Create(ctx_, "web", kYAML, "", "", {}));
  auto again = store_.Create(ctx_, "web", kTwoServices, "", "", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "compose project already exists");
  EXPECT_EQ(ReadText(ProjectDir("web") + "/compose.yaml"), kYAML);

  // A folder without compose files can be created over.
  fs::create_directories(ProjectDir("bare"));
  // A folder with no compose file does not count as a project, so it can be created over.
  EXPECT_TRUE(store_.Create(ctx_, "bare", kYAML, "", "", {}));
}

// The YAML is checked before anything is written, so a refused create leaves no folder.
TEST_F(StoreTest, CreateRefusesInvalidYAMLWithItsMessage) {
  auto p = store_.Create(ctx_, "web", "version: '3'\n", "", "", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "compose yaml must contain services");
  EXPECT_FALSE(fs::exists(ProjectDir("web")));
}

// b.yml is flagged but has no conventional name and comes after a.yml by name, so the store must
// record the choice. Only the primary is validated, so the broken non-primary content is accepted.
TEST_F(StoreTest, FlaggedPrimaryWithoutConventionalNameStaysPrimary) {
  std::vector<File> files = {{"b.yml", kYAML, true}, {"a.yml", "x: [", false}};
  auto p = store_.Create(ctx_, "web", "", "", "", files);
  ASSERT_TRUE(p) << p.error().message;  // only the primary file is validated
  EXPECT_EQ(p->PrimaryFile, "b.yml");
  EXPECT_EQ(p->YAML, kYAML);
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"b.yml*", "a.yml"}));
  // The -f order: the primary first, the overrides after it.
  auto paths = store_.ComposeFilePaths(*p);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{ProjectDir("web") + "/b.yml", ProjectDir("web") + "/a.yml"}));
  // When the name rules find the primary themselves, nothing records it.
  p = store_.Create(ctx_, "plain", "", "", "", {{"a.yml", kYAML, true}, {"b.yml", kYAML, false}});
  ASSERT_TRUE(p) << p.error().message;
  // a.yml already comes first by name, so no .primary record is written.
  EXPECT_FALSE(fs::exists(ProjectDir("plain") + "/.primary"));
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"a.yml*", "b.yml"}));
}

// A conventional name is primary even when unflagged, and the other files follow in name order. A
// flagged docker-compose.yml also needs no record.
TEST_F(StoreTest, ConventionalNamesAndPrimaryFlag) {
  std::vector<File> files = {{"z.yaml", kYAML, false}, {"compose.yaml", kYAML, false}, {"a.yml", kYAML, false}};
  auto p = store_.Create(ctx_, "one", "", "", "", files);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"compose.yaml*", "a.yml", "z.yaml"}));

  files = {{"docker-compose.yml", kYAML, true}, {"a.yml", kYAML, false}};
  p = store_.Create(ctx_, "two", "", "", "", files);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->PrimaryFile, "docker-compose.yml");
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"docker-compose.yml*", "a.yml"}));
}

// Update takes the project name from its argument, never from req.Name. A blank Env removes .env,
// which is written with mode 0600. Without a Files list the extra files stay.
TEST_F(StoreTest, UpdateKeepsUnnamedFilesAndHandlesEnv) {
  std::vector<File> files = {{"compose.yaml", kYAML, true}, {"override.yml", kYAML, false}};
  ASSERT_TRUE(store_.Create(ctx_, "web", "", "A=1\n", "", files));
  EXPECT_EQ(ReadText(ProjectDir("web") + "/.env"), "A=1\n");
  EXPECT_EQ(ModeOf(ProjectDir("web") + "/.env"), 0600u);

  UpsertRequest req;
  req.Name = "ignored";
  req.YAML = kTwoServices;
  req.Env = "  \n";
  auto p = store_.Update(ctx_, "web", req);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->YAML, kTwoServices);
  EXPECT_EQ(p->Env, "");
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/.env"));
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"compose.yaml*", "override.yml"}));
  EXPECT_FALSE(fs::exists(Root() + "/ignored"));

  // An unknown name is created.
  EXPECT_TRUE(store_.Update(ctx_, "fresh", req));
  EXPECT_TRUE(fs::exists(ProjectDir("fresh") + "/compose.yaml"));
}

// A Files list replaces every compose file in the folder. Files of other kinds and subfolders
// stay, and the primary follows the flag.
TEST_F(StoreTest, UpdateWithFilesListReplacesTheWholeSet) {
  std::vector<File> files = {{"compose.yaml", kYAML, true}, {"old.yml", kYAML, false}, {"keep.yml", kYAML, false}};
  ASSERT_TRUE(store_.Create(ctx_, "web", "", "", "", files));
  WriteText(ProjectDir("web") + "/data/note.txt", "user data");  // not a compose file: stays
  WriteText(ProjectDir("web") + "/Dockerfile", "FROM busybox\n");

  UpsertRequest req;
  req.Files = {{"keep.yml", "x: 2\n", false}, {"stack.yml", kTwoServices, true}};
  auto p = store_.Update(ctx_, "web", req);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"stack.yml*", "keep.yml"}));
  EXPECT_EQ(p->PrimaryFile, "stack.yml");
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/old.yml"));
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/compose.yaml"));
  EXPECT_EQ(ReadText(ProjectDir("web") + "/keep.yml"), "x: 2\n");
  EXPECT_EQ(ReadText(ProjectDir("web") + "/data/note.txt"), "user data");
  EXPECT_TRUE(fs::exists(ProjectDir("web") + "/Dockerfile"));
  auto paths = store_.ComposeFilePaths(*p);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{ProjectDir("web") + "/stack.yml", ProjectDir("web") + "/keep.yml"}));

  // Back to a conventional primary: the record of the primary goes.
  req.Files = {{"compose.yaml", kYAML, true}, {"keep.yml", "x: 3\n", false}};
  p = store_.Update(ctx_, "web", req);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"compose.yaml*", "keep.yml"}));
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/.primary"));
  // Nothing staged is left behind.
  for (const auto& e : fs::directory_iterator(ProjectDir("web"))) {
    EXPECT_EQ(e.path().filename().string().find('~'), std::string::npos) << e.path();
  }
}

TEST_F(StoreTest, WriteThatRunsOutOfTimeWritesNothing) {
  // The deadline of the request has passed.
  auto ctx = Context::WithTimeout(ctx_, std::chrono::microseconds(1));
  // Waiting until the 1 µs deadline has passed makes sure the context has ended before Create
  // starts.
  ctx->Wait();
  auto p = store_.Create(ctx, "web", kYAML, "A=1\n", "", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "context deadline exceeded");
  EXPECT_FALSE(fs::exists(ProjectDir("web")));
  // A retry succeeds: nothing half-written claims the name.
  ASSERT_TRUE(store_.Create(ctx_, "web", kYAML, "", "", {}));
  // An update whose context has ended changes nothing.
  UpsertRequest req;
  req.YAML = kTwoServices;
  req.Env = "B=2\n";
  auto done = Context::WithCancel(ctx_);
  done->Cancel();
  EXPECT_FALSE(store_.Update(done, "web", req));
  EXPECT_EQ(ReadText(ProjectDir("web") + "/compose.yaml"), kYAML);
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/.env"));
  // The root must hold only the project folder; no staging folder survives.
  std::vector<std::string> root;
  for (const auto& e : fs::directory_iterator(Root())) root.push_back(e.path().filename().string());
  EXPECT_EQ(root, std::vector<std::string>{"web"});
}

// onStaged sets a hook that runs once every file is staged. Ending the context there must discard
// the staged work. A new project never appears and the root ends up empty. An update leaves the
// old files, .env and .primary as they were, and Get still gives stack.yml.
TEST_F(StoreTest, DeadlineBetweenStagingAndRenameLeavesNothingBehind) {
  auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<File> files = {{"stack.yml", kYAML, true}, {"extra.yml", kYAML, false}};

  // A new project: the deadline passes once every file is staged (ended
  // by hand there, so that a slow machine cannot pass it any earlier).
  auto ctx = Context::WithCancel(ctx_);
  int staged = 0;
  // The project folder must not exist yet, while the root holds a single staging folder.
  store_.onStaged([&] {
    ++staged;
    EXPECT_FALSE(fs::exists(ProjectDir("web")));
    EXPECT_EQ(entries(Root()).size(), 1u);  // the staging folder only
    ctx->End(ErrorKind::kDeadline);
  });
  auto p = store_.Create(ctx, "web", "", "A=1\n", "", files);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "context deadline exceeded");
  EXPECT_EQ(staged, 1);
  EXPECT_TRUE(entries(Root()).empty());

  // An existing project: the request ends once every file is staged; the
  // old files, .env and the record of the primary stay as they were.
  store_.onStaged(nullptr);
  ASSERT_TRUE(store_.Create(ctx_, "web", "", "A=1\n", "", files));
  const auto before = entries(ProjectDir("web"));
  // .primary is present because stack.yml is neither a conventional name nor first by name.
  EXPECT_EQ(before, (std::vector<std::string>{".env", ".primary", "extra.yml", "stack.yml"}));
  auto done = Context::WithCancel(ctx_);
  store_.onStaged([&] {
    ++staged;
    EXPECT_GT(entries(ProjectDir("web")).size(), before.size());  // the staged files
    done->Cancel();
  });
  UpsertRequest req;
  req.Files = {{"compose.yaml", kTwoServices, true}};
  p = store_.Update(done, "web", req);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "context canceled");
  EXPECT_EQ(staged, 2);
  // The listing must match the one from before, name for name, so every staged file is gone.
  EXPECT_EQ(entries(ProjectDir("web")), before);
  EXPECT_EQ(ReadText(ProjectDir("web") + "/stack.yml"), kYAML);
  EXPECT_EQ(ReadText(ProjectDir("web") + "/.env"), "A=1\n");
  auto got = store_.Get(ctx_, "web");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->PrimaryFile, "stack.yml");
}

// The error is the open failure of the default compose.yaml and carries kNotFound, so a missing
// project can be told apart from other failures.
TEST_F(StoreTest, GetOfUnknownProjectGivesTheOpenFailure) {
  auto p = store_.Get(ctx_, "nope");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "open " + ProjectDir("nope") + "/compose.yaml: no such file or directory");
  EXPECT_TRUE(p.error().Is(ErrorKind::kNotFound));
}

// .yml and .yaml match in any case. Other files, and a directory named like a yaml file, are
// skipped. compose.yml is primary by its name.
TEST_F(StoreTest, GetReadsEveryComposeFileAndIgnoresTheRest) {
  WriteText(ProjectDir("web") + "/compose.yml", kYAML);
  WriteText(ProjectDir("web") + "/extra.YAML", "x: 1\n");
  WriteText(ProjectDir("web") + "/README.md", "hi");
  fs::create_directories(ProjectDir("web") + "/sub.yaml");
  auto p = store_.Get(ctx_, "web");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->PrimaryFile, "compose.yml");
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"compose.yml*", "extra.YAML"}));
  EXPECT_EQ(p->Files[1].Content, "x: 1\n");
}

// Each of these names is refused by all four operations with the same message. No call creates the
// root or changes the file outside it.
TEST_F(StoreTest, NamesThatCouldEscapeTheRootTouchNothing) {
  WriteText(tmp_ / "outside/compose.yaml", kYAML);
  for (const std::string name : {"../outside", "x/y", "..", ".", "", "  ", "a b", "/etc", "web\n/../..", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store_.Get(ctx_, name).error().message, "invalid compose project name");
    EXPECT_EQ(store_.Create(ctx_, name, kYAML, "", "", {}).error().message, "invalid compose project name");
    UpsertRequest req;
    req.YAML = kYAML;
    EXPECT_EQ(store_.Update(ctx_, name, req).error().message, "invalid compose project name");
    EXPECT_EQ(store_.Delete(ctx_, name).error().message, "invalid compose project name");
  }
  EXPECT_EQ(ReadText(tmp_ / "outside/compose.yaml"), kYAML);
  EXPECT_FALSE(fs::exists(Root()));
}

// Blanks around a name are kept, and the folder name includes them. validName accepts "a-b_c.1"
// and "...", while "." and ".." are refused above.
TEST_F(StoreTest, NameWithSurroundingBlanksIsUsedAsGiven) {
  auto p = store_.Create(ctx_, " web ", kYAML, "", "", {});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, " web ");
  EXPECT_TRUE(fs::exists(ProjectDir(" web ") + "/compose.yaml"));
  EXPECT_TRUE(validName("a-b_c.1"));
  EXPECT_TRUE(validName("..."));
}

// A non-primary name is refused if it has a separator, "..", an extension other than yaml, a
// trailing slash or an embedded NUL, or is "."; nothing is written before that check.
TEST_F(StoreTest, FileNamesAreChecked) {
  for (const std::string& bad : std::vector<std::string>{"a..yaml", "sub/a.yaml", "../a.yaml", "/etc/a.yaml", "a.txt",
                                                          "a.yaml/", ".", std::string("a\0.yaml", 7)}) {
    SCOPED_TRACE(bad);
    std::vector<File> files = {{"compose.yaml", kYAML, true}, {bad, kYAML, false}};
    auto p = store_.Create(ctx_, "web", "", "", "", files);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "invalid compose file name");
  }
  EXPECT_FALSE(fs::exists(Root()));
  // An upper-case extension is accepted for the primary.
  std::vector<File> files = {{"A.YML", kYAML, true}};
  auto p = store_.Create(ctx_, "web", "", "", "", files);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->PrimaryFile, "A.YML");
}

// normalizeComposeFiles takes the YAML, a primary name and the files. With no files, the YAML
// becomes one file named by the primary name or compose.yaml. The flagged file with an empty name
// takes compose.yaml. Names are trimmed before the duplicate check, and blank content is refused.
// With no flag, only a conventional name can be primary. When several are flagged the last wins,
// and the rest follow in name order.
TEST_F(StoreTest, NormalizeComposeFiles) {
  struct Case {
    std::string name;
    std::string primary;
    std::vector<File> files;
    std::string error;
    std::vector<std::string> want;
  };
  const std::string y = kYAML;
  std::vector<Case> cases = {
      {"yaml only", "", {}, "", {"compose.yaml*"}},
      {"named primary", "main.yml", {}, "", {"main.yml*"}},
      {"bad primary name", "../x.yaml", {}, "invalid primary compose file name", {}},
      {"primary name not yaml", "x.txt", {}, "invalid primary compose file name", {}},
      {"empty name takes primary", "", {{"", y, true}, {"b.yml", y, false}}, "", {"compose.yaml*", "b.yml"}},
      {"duplicate", "", {{"a.yml", y, true}, {" a.yml", y, false}}, "duplicate compose file name", {}},
      {"blank content", "", {{"compose.yaml", " \n", true}}, "compose file content is required", {}},
      {"no primary", "", {{"a.yml", y, false}, {"b.yml", y, false}}, "primary compose file is required", {}},
      {"name matches primary", "", {{"b.yml", y, false}, {"compose.yaml", y, false}}, "",
       {"compose.yaml*", "b.yml"}},
      {"last flagged wins", "", {{"b.yml", y, true}, {"a.yml", y, true}, {"c.yml", y, false}}, "",
       {"a.yml*", "b.yml", "c.yml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = internal::normalizeComposeFiles(y, c.primary, c.files);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Names(r->files), c.want);
  }
}

// compose.yml beats docker-compose.yml as primary. .env is imported and other files are not. With
// no name given, the project takes the folder's base name.
TEST_F(StoreTest, ImportDirectoryChoosesThePrimary) {
  WriteText(tmp_ / "src/stack/docker-compose.yml", kYAML);
  WriteText(tmp_ / "src/stack/compose.yml", kTwoServices);
  WriteText(tmp_ / "src/stack/.env", "X=1\n");
  WriteText(tmp_ / "src/stack/notes.txt", "x");
  auto p = store_.Import(ctx_, "", tmp_ / "src/stack");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, "stack");
  EXPECT_EQ(p->PrimaryFile, "compose.yml");
  EXPECT_EQ(p->YAML, kTwoServices);
  EXPECT_EQ(p->Env, "X=1\n");
  EXPECT_EQ(Names(p->Files), (std::vector<std::string>{"compose.yml*", "docker-compose.yml"}));
  EXPECT_FALSE(fs::exists(ProjectDir("stack") + "/notes.txt"));

  WriteText(tmp_ / "src/other/x.yaml", kYAML);
  WriteText(tmp_ / "src/other/a.yml", kTwoServices);
  // Blanks around the given name are trimmed, unlike in Create, and a trailing slash on the path
  // is accepted.
  p = store_.Import(ctx_, " named ", tmp_ / "src/other/");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, "named");
  // a.yml was chosen (and validated) as primary; read back by name order.
  EXPECT_EQ(p->PrimaryFile, "a.yml");
  EXPECT_EQ(p->Env, "");
}

TEST_F(StoreTest, ImportFileAndNameDefaults) {
  WriteText(tmp_ / "srv/web/compose.yaml", kYAML);
  WriteText(tmp_ / "srv/web/.env", "E=2\n");
  // Blanks around the path are trimmed. The project is named after the folder holding the file,
  // and the .env beside it is read.
  auto p = store_.Import(ctx_, "", "  " + (tmp_ / "srv/web/compose.yaml") + " ");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, "web");
  EXPECT_EQ(p->Env, "E=2\n");
  EXPECT_EQ(Names(p->Files), std::vector<std::string>{"compose.yaml*"});

  // In the working directory the file's own name is taken.
  WriteText(tmp_ / "cwd/stack.yml", kYAML);
  auto old = fs::current_path();
  fs::current_path(tmp_ / "cwd");
  p = store_.Import(ctx_, "", "stack.yml");
  // The working directory is restored before any assertion, so a failure cannot leave later tests
  // in the temp folder.
  fs::current_path(old);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Name, "stack");
  EXPECT_EQ(p->PrimaryFile, "stack.yml");
}

// Each failure is caught before anything is written: a blank path, a failed stat, a non-yaml file,
// a folder without compose files, and a file whose services are not a mapping.
TEST_F(StoreTest, ImportFailures) {
  WriteText(tmp_ / "src/readme.txt", "x");
  WriteText(tmp_ / "empty/notes.txt", "x");
  WriteText(tmp_ / "bad/compose.yaml", "services: []\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"   ", "compose file path is required"},
      {tmp_ / "missing", "stat " + (tmp_ / "missing") + ": no such file or directory"},
      {tmp_ / "src/readme.txt", "compose file path must be a compose yaml file"},
      {tmp_ / "empty", "compose directory does not contain compose yaml files"},
      {tmp_ / "bad", "compose services must be a mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = store_.Import(ctx_, "x", c.path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(ProjectDir("x")));
}

// Import over an existing name is refused. The old compose.yaml and .env stay, and the source's
// extra file is not added.
TEST_F(StoreTest, ImportOverExistingProjectChangesNothing) {
  ASSERT_TRUE(store_.Create(ctx_, "web", kYAML, "A=1\n", "", {}));
  WriteText(tmp_ / "src/compose.yaml", kTwoServices);
  WriteText(tmp_ / "src/extra.yml", kTwoServices);
  WriteText(tmp_ / "src/.env", "B=2\n");
  auto p = store_.Import(ctx_, "web", tmp_ / "src");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "compose project already exists");
  EXPECT_EQ(ReadText(ProjectDir("web") + "/compose.yaml"), kYAML);
  EXPECT_EQ(ReadText(ProjectDir("web") + "/.env"), "A=1\n");
  EXPECT_FALSE(fs::exists(ProjectDir("web") + "/extra.yml"));
}

// Delete removes the folder with everything in it but keeps the root.
TEST_F(StoreTest, DeleteRemovesTheFolder) {
  ASSERT_TRUE(store_.Create(ctx_, "web", kYAML, "A=1\n", "", {}));
  WriteText(ProjectDir("web") + "/data/file", "x");
  ASSERT_TRUE(store_.Delete(ctx_, "web"));
  EXPECT_FALSE(fs::exists(ProjectDir("web")));
  EXPECT_TRUE(fs::exists(Root()));
  EXPECT_TRUE(store_.Delete(ctx_, "web"));  // absent is fine
}

// The link inside the folder is removed, not the directory it points to.
TEST_F(StoreTest, DeleteDoesNotFollowLinks) {
  WriteText(tmp_ / "keep/file", "x");
  fs::create_directories(ProjectDir("web"));
  fs::create_directory_symlink(tmp_ / "keep", ProjectDir("web") + "/link");
  ASSERT_TRUE(store_.Delete(ctx_, "web"));
  EXPECT_EQ(ReadText(tmp_ / "keep/file"), "x");
}

// With no Files the default compose.yaml is used; otherwise the paths follow the Files order. A
// bad file name or project name is refused.
TEST_F(StoreTest, ComposeFilePaths) {
  Project p;
  p.Name = "web";
  auto paths = store_.ComposeFilePaths(p);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<std::string>{ProjectDir("web") + "/compose.yaml"});

  p.Files = {{"compose.yaml", "", true}, {"override.yml", "", false}};
  paths = store_.ComposeFilePaths(p);
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths,
            (std::vector<std::string>{ProjectDir("web") + "/compose.yaml", ProjectDir("web") + "/override.yml"}));

  p.Files.push_back({"../x.yml", "", false});
  EXPECT_EQ(store_.ComposeFilePaths(p).error().message, "invalid compose file name");
  p.Name = "../web";
  EXPECT_EQ(store_.ComposeFilePaths(p).error().message, "invalid compose project name");
}

// A container that mounts its own project folder can plant links in it:
// none is ever followed, on a read, a write or a run.
TEST_F(StoreTest, LinksInAProjectFolderAreNeverFollowed) {
  WriteText(tmp_ / "secret", "root:hash\n");
  WriteText(tmp_ / "outside.yml", kYAML);
  ASSERT_TRUE(store_.Create(ctx_, "web", kYAML, "A=1\n", "", {}));
  std::string dir = ProjectDir("web");
  // leak.yml points at a file outside, compose.override.yml at a valid compose file elsewhere, and
  // .env is swapped for a link.
  fs::create_symlink(tmp_ / "secret", dir + "/leak.yml");
  fs::create_symlink(tmp_ / "outside.yml", dir + "/compose.override.yml");
  fs::remove(dir + "/.env");
  fs::create_symlink(tmp_ / "secret", dir + "/.env");

  // Get and List skip the linked compose files and read no env through the link.
  auto p = store_.Get(ctx_, "web");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(Names(p->Files), std::vector<std::string>{"compose.yaml*"});
  EXPECT_EQ(p->Env, "");
  auto list = store_.List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(Names(list->front().Files), std::vector<std::string>{"compose.yaml*"});

  // The compose tool would follow them: a run is refused with the reason.
  Project run = *p;
  run.Files.push_back({"leak.yml", "", false});
  EXPECT_EQ(store_.ComposeFilePaths(run).error().message,
            "compose project web: leak.yml is a symbolic link, which is not followed");
  // Even with no linked compose file listed, a linked .env alone blocks the run.
  EXPECT_EQ(store_.ComposeFilePaths(*p).error().message,
            "compose project web: .env is a symbolic link, which is not followed");

  // A write replaces the link itself; its target is untouched.
  UpsertRequest req;
  req.YAML = kYAML;
  req.Env = "B=2\n";
  req.Files = {{"compose.yaml", kYAML, true}, {"leak.yml", "services: {}\n", false}};
  auto written = store_.Update(ctx_, "web", req);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(ReadText(tmp_ / "secret"), "root:hash\n");
  EXPECT_FALSE(fs::is_symlink(dir + "/leak.yml"));
  EXPECT_FALSE(fs::is_symlink(dir + "/.env"));
  EXPECT_EQ(ReadText(dir + "/.env"), "B=2\n");
  EXPECT_TRUE(fs::is_symlink(dir + "/compose.override.yml"));  // not a project file: left alone
  EXPECT_EQ(ReadText(tmp_ / "outside.yml"), kYAML);
  // After the update every project file is a regular file again, so the run's paths are given.
  EXPECT_TRUE(store_.ComposeFilePaths(*written));
}

// A project folder that is itself a link is refused with its own message, and an update through it
// changes nothing. A real folder whose compose.yaml is a link reads as not found and is left out
// of List.
TEST_F(StoreTest, ALinkedProjectFolderOrPrimaryIsNotAProject) {
  WriteText(tmp_ / "elsewhere/compose.yaml", kYAML);
  fs::create_directories(Root());
  fs::create_directory_symlink(tmp_ / "elsewhere", ProjectDir("linked"));
  auto p = store_.Get(ctx_, "linked");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "open " + ProjectDir("linked") + ": is a symbolic link, which is not followed");
  EXPECT_FALSE(store_.Update(ctx_, "linked", UpsertRequest{.Name = "", .YAML = kYAML}));
  EXPECT_EQ(ReadText(tmp_ / "elsewhere/compose.yaml"), kYAML);

  fs::create_directories(ProjectDir("only"));
  fs::create_symlink(tmp_ / "elsewhere/compose.yaml", ProjectDir("only") + "/compose.yaml");
  p = store_.Get(ctx_, "only");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrorKind::kNotFound)) << p.error().message;
  auto list = store_.List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// Clean, Base and Dir should behave like Go's path package. Clean of "" is ".". Base of
// "a//b/./c/.." is "..", because it takes the last element without cleaning. Join cleans its
// result, so "data/" joined with "../x" gives "x".
TEST(PathsTest, GoSemantics) {
  struct Case {
    std::string in, clean, base, dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a/b/", "a/b", "b", "a/b"},
      {"/srv/web/compose.yaml", "/srv/web/compose.yaml", "compose.yaml", "/srv/web"},
      {"a//b/./c/..", "a/b", "..", "a/b/c"},
      {"../../x", "../../x", "x", "../.."},
      {"/../x", "/x", "x", "/.."},
      {"compose.yaml", "compose.yaml", "compose.yaml", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::Clean(c.in), c.clean);
    EXPECT_EQ(paths::Base(c.in), c.base);
  }
  EXPECT_EQ(paths::Dir("/srv/web/compose.yaml"), "/srv/web");
  EXPECT_EQ(paths::Dir("compose.yaml"), ".");
  EXPECT_EQ(paths::Dir("/x"), "/");
  EXPECT_EQ(paths::Join("/data", "compose"), "/data/compose");
  EXPECT_EQ(paths::Join("data/", "../x"), "x");
  EXPECT_EQ(paths::Ext("a.b/c.yml"), ".yml");
  EXPECT_EQ(paths::Ext("a.b/c"), "");
}

}  // namespace
}  // namespace bk::compose
