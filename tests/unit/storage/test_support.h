// Shared pieces of the storage unit tests: a temp directory, file helpers,
// and a platform adapter that records the calls a migration makes.
#pragma once

// Records are built with designated initializers naming only what a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/platform/adapter.h"

namespace bk::storage::testing {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  // Under /tmp, or under base (an absolute directory) when given.
  explicit TempDir(const std::string& base = "/tmp") {
    std::string tmpl = base + "/bk-storage-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
      // Make every directory writable again so that removal cannot stop early.
      for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
      }
      fs::remove_all(path_, ec);
    }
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
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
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
  Result<platform::Status> Status(const ContextPtr&) override {
    return platform::Status{.Running = true, .Enabled = true, .Adapter = "fake", .Available = true};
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
