// Shared pieces of the storage unit tests: the shared temp directory and
// file helpers, a platform adapter that records the calls a migration
// makes, and a one-shot gate.
#pragma once

// Records are built with designated initializers naming only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/platform/adapter.h"
#include "services/storage/preflight.h"
#include "support/temp_dir.h"

namespace bk::storage::testing {

// A gibibyte, as the disk figures of the tests give sizes.
inline constexpr uint64_t kGiB = 1ull << 30;

namespace fs = std::filesystem;

using bk::testing::ModeOf;
using bk::testing::ReadText;
using bk::testing::TempDir;
using bk::testing::WriteText;

// The real probes, but the fixtures (in a temp directory that may lie
// under /tmp, on any filesystem) are judged as if on a persistent disk
// outside the system's directories; the tests of those checks give their
// own answers.
inline Probes FixtureProbes() {
  Probes p = DefaultProbes();
  p.Filesystem = [](const std::string&) { return std::string(); };
  p.SystemLocation = [](const std::string&) { return std::string(); };
  return p;
}

// A platform adapter for migrations: settings held in memory, every call
// recorded ("stop", "settings /target autostart=1", "start", ...), failures
// injected per operation, and an optional hook run inside GetSettings (to
// hold a Start between its running test and its installation).
class FakeAdapter : public platform::Adapter {
 public:
  platform::Settings settings{.DataRoot = "", .AutoStart = true, .Supported = true};
  std::optional<Error> fail_settings, fail_stop, fail_set_settings, fail_start;
  std::function<void()> in_get_settings, in_stop;
  platform::StorageCandidates candidates{.Supported = false, .Adapter = "fake"};
  std::optional<Error> fail_candidates;
  Result<platform::StorageTargetCheck> target_check = platform::StorageTargetCheck{.Supported = false, .Ready = true};

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<platform::MirrorConfig> GetMirrors(const ContextPtr&) override { return platform::MirrorConfig{}; }
  Result<platform::Settings> GetSettings(const ContextPtr&) override {
    if (in_get_settings) in_get_settings();
    if (fail_settings) return Fail(*fail_settings);
    std::lock_guard lock(mu_);
    return settings;
  }
  Result<std::vector<platform::PresetMirror>> PresetMirrors(const ContextPtr&) override {
    return platform::presetMirrors();
  }
  bk::Status Reload(const ContextPtr&) override { return Fail(platform::ErrUnsupported); }
  Result<platform::MirrorConfig> SetMirrors(const ContextPtr&, const std::optional<std::vector<std::string>>&,
                                            const std::optional<std::vector<std::string>>&) override {
    return Fail(platform::ErrUnsupported);
  }
  Result<platform::Settings> SetSettings(const ContextPtr&, const platform::Settings& s) override {
    Record("settings " + s.DataRoot + " autostart=" + (s.AutoStart ? "1" : "0"));
    if (fail_set_settings) return Fail(*fail_set_settings);
    std::lock_guard lock(mu_);
    if (!s.DataRoot.empty()) settings.DataRoot = s.DataRoot;
    settings.AutoStart = s.AutoStart;
    return settings;
  }
  bk::Status Start(const ContextPtr&) override {
    Record("start");
    if (fail_start) return Fail(*fail_start);
    return {};
  }
  Result<platform::ServiceState> Status(const ContextPtr&) override {
    return platform::ServiceState{.Running = true, .Enabled = true, .Adapter = "fake", .Available = true};
  }
  bk::Status Stop(const ContextPtr&) override {
    Record("stop");
    if (in_stop) in_stop();
    if (fail_stop) return Fail(*fail_stop);
    return {};
  }
  Result<platform::StorageCandidates> StorageCandidates(const ContextPtr&) override {
    if (fail_candidates) return Fail(*fail_candidates);
    return candidates;
  }
  Result<platform::StorageTargetCheck> ValidateStorageTarget(const ContextPtr&, const std::string& target,
                                                             const std::string& root) override {
    Record("validate " + target + " " + root);
    return target_check;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace bk::storage::testing
