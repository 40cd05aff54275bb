// Shared pieces of the compose unit tests: a temporary data directory and a
// CommandRunner that records command lines and answers from a script.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/compose/runtime.h"

namespace bk::compose::testing {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/bk-compose-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// One recorded runner call.
struct Call {
  std::string kind;  // "run" or "stream"
  std::string dir;
  std::string project;
  std::vector<std::string> args;
};

// Records every call; answers Run with `on_run` and Stream with
// `on_stream` (default: success with no output).
class RecordingRunner : public CommandRunner {
 public:
  std::function<CommandOutcome(const Call&)> on_run;
  std::function<Status(const Call&, const ContextPtr&, const LineCallback&)> on_stream;

  CommandOutcome Run(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                     const std::vector<std::string>& args) override {
    Call c{"run", dir, project, args};
    Record(c);
    return on_run ? on_run(c) : CommandOutcome{};
  }
  Status Stream(const ContextPtr& ctx, const std::string& dir, const std::string& project,
                const LineCallback& on_line, const std::vector<std::string>& args) override {
    Call c{"stream", dir, project, args};
    Record(c);
    return on_stream ? on_stream(c, ctx, on_line) : Status{};
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(const Call& c) {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

inline const char* kTwoServices =
    "services:\n  web:\n    image: busybox\n  db:\n    image: busybox\n";

}  // namespace bk::compose::testing
