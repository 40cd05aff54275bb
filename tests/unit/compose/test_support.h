// Shared pieces of the compose unit tests: the shared temporary directory
// and file helpers, and a CommandRunner that records command lines and
// answers from a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/compose/runner.h"
#include "support/temp_dir.h"

namespace bk::compose::testing {

using bk::testing::ModeOf;
using bk::testing::ReadText;
using bk::testing::TempDir;
using bk::testing::WriteScript;
using bk::testing::WriteText;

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
                const LineCallback& on_line, const WaitCallback&, const std::vector<std::string>& args) override {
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
