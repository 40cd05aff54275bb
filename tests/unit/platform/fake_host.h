// Test helpers of the platform adapters: a fake host
// whose PATH holds only the chosen fakes of tests/fakes (plus the system
// directories the fakes themselves need) and whose tool state lives in a
// temp directory.
#pragma once

// Records are built with designated initializers naming only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bk::platform::testing {

namespace fs = std::filesystem;

using bk::testing::ReadText;
using bk::testing::TempDir;
using bk::testing::WriteText;

inline std::string FakesDir() {
  if (const char* src = std::getenv("BK_SOURCE_DIR"); src && *src) return std::string(src) + "/tests/fakes";
  // tests/unit/platform/fake_host.h -> tests/fakes
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fakes";
}

// Sets PATH to a private bin directory holding links to the named fakes and
// BK_FAKE_STATE to a private state directory; both restored on destruction.
class FakeHost {
 public:
  explicit FakeHost(const std::vector<std::string>& tools) {
    fs::create_directories(bin());
    fs::create_directories(state());
    for (const auto& t : tools) Link(t, bin() + "/" + t);
    path_.emplace("PATH", bin());
    state_.emplace("BK_FAKE_STATE", state());
  }

  std::string bin() const { return dir_ / "bin"; }
  std::string state() const { return dir_ / "state"; }
  std::string root() const { return dir_.path(); }

  // Places the fake init script at path.
  void InstallInitScript(const std::string& path) { Link("docker-init", path); }
  static void Link(const std::string& fake, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(FakesDir() + "/" + fake, at);
  }

  // The recorded calls, one "prog arg arg" string each (tabs become spaces).
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(state() + "/calls"));
    for (std::string line; std::getline(in, line);) out.push_back(str::ReplaceAll(line, "\t", " "));
    return out;
  }
  void ClearCalls() const { fs::remove(state() + "/calls"); }
  void FailOn(const std::string& pattern) const {
    std::ofstream(state() + "/fail", std::ios::app) << pattern << "\n";
  }
  // Writes a committed UCI option ("dockerd.globals.x") of the fake uci.
  void SetUCI(const std::string& option, const std::string& kind, const std::vector<std::string>& values) const {
    auto dot = option.find('.');
    std::string text = kind + "\n";
    for (const auto& v : values) text += v + "\n";
    WriteText(state() + "/uci/config/" + option.substr(0, dot) + "/" + option.substr(dot + 1), text);
  }
  // Whether the fake uci has the committed option, and its raw file.
  std::string UCIFile(const std::string& option) const {
    auto dot = option.find('.');
    return ReadText(state() + "/uci/config/" + option.substr(0, dot) + "/" + option.substr(dot + 1));
  }
  void Touch(const std::string& rel) const { WriteText(state() + "/" + rel, ""); }
  bool Has(const std::string& rel) const { return fs::exists(state() + "/" + rel); }

 private:
  TempDir dir_;
  std::optional<bk::testing::ScopedEnv> path_, state_;
};

inline ContextPtr Ctx() { return Context::Background(); }

}  // namespace bk::platform::testing
