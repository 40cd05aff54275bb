/*
 * Runs a data-root migration as four recorded steps on a worker thread, with one status record
 * under mu_ that readers copy and that is written to the state file after every step change. Start
 * checks the adapter's settings, the confirmation and the preflight, opens the target directory
 * once, records the running status and only then starts the thread. busy_ keeps a second Start out
 * from its first test until the thread's last act, and Wait and the destructor block on it. run
 * chains runStep calls, each marking its step running, then succeeded or failed, and finishing the
 * whole record on failure; restore turns a status saved as running into interrupted at
 * construction.
 */
#include "services/storage/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "services/storage/copy.h"

namespace bk::storage {
namespace {

using namespace std::chrono_literals;

// The copy's totals reach the status at most this often.
constexpr auto kProgressInterval = 200ms;
// A state file larger than this is not ours.
constexpr size_t kMaxStateFile = 1u << 20;

// The current wall-clock second as RFC 3339 in local time, used for StartedAt and FinishedAt.
std::string now() { return timefmt::FormatRFC3339Local(static_cast<int64_t>(std::time(nullptr))); }

}  // namespace

namespace internal {

Result<UniqueFd> openTarget(const std::string& target) {
  const std::string path = paths::Clean(target);
  const std::string parent_path = paths::Dir(path);
  const std::string leaf = paths::Base(path);
  // The test runs on the cleaned path, so only its last component matters: the root, or a leaf of
  // "." or "..", leaves nothing to create under a parent.
  if (path == "/" || leaf.empty() || leaf == "." || leaf == "..") return Fail("storage target is not a directory path");
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return Fail(PathError("open", parent_path, errno));
  // EEXIST is accepted so an existing directory can be used; whether the leaf is a directory and
  // not a link is settled by the openat below, through O_DIRECTORY and O_NOFOLLOW.
  if (::mkdirat(parent.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  // The leaf is resolved relative to the parent descriptor already held, not by walking the path
  // string again.
  UniqueFd dir(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  // Owner and mode are read from the opened descriptor, so they describe the very directory that
  // is returned, whatever the path names later.
  if (st.st_uid != ::geteuid()) return Fail("storage target " + path + " is owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Fail("storage target " + path + " is writable by other users");
  // Listed through its own descriptor: the one that is kept.
  UniqueFd listing(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return Fail(PathError("open", path, errno));
  // On success fdopendir takes over listing's descriptor, hence the release below and closedir
  // closing it; on failure listing still owns it and closes it. dir stays open either way.
  DIR* d = ::fdopendir(listing.get());
  if (!d) return Fail(PathError("open", path, errno));
  (void)listing.release();
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) return Fail("storage target " + path + " is not empty");
  return dir;
}

// Opens target by path again without following a final link and compares device and inode with the
// kept descriptor; a failed open or fstat counts as replaced too.
bk::Status sameTarget(const std::string& target, int dir) {
  UniqueFd now(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat a{}, b{};
  if (!now.ok() || ::fstat(now.get(), &a) != 0 || ::fstat(dir, &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    return Fail("storage target " + target + " was replaced during the migration");
  }
  return {};
}

}  // namespace internal

MigrationManager::MigrationManager(std::shared_ptr<platform::Adapter> adapter, std::string data_dir, Probes probes)
    : adapter_(std::move(adapter)), data_dir_(std::move(data_dir)), probes_(std::move(probes)) {
  // A fresh record carries the four pending steps even when no state file exists; restore may then
  // replace the whole record.
  status_.Steps = pendingSteps();
  restore();
}

MigrationManager::~MigrationManager() {
  // run clears busy_ as its last locked act, so after Wait the join only waits for the thread to
  // return.
  Wait();
  std::unique_lock lock(mu_);
  if (worker_.joinable()) worker_.join();
}

// For example a data_dir of "/opt/bk" gives "/opt/bk/state/storage-migration.json".
std::string MigrationManager::statusPath() const {
  if (data_dir_.empty()) return "";
  return paths::Join(paths::Join(data_dir_, "state"), "storage-migration.json");
}

MigrationStatus MigrationManager::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void MigrationManager::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !busy_; });
}

Result<MigrationStatus> MigrationManager::Start(const ContextPtr& ctx, const std::string& target, bool confirm) {
  {
    // busy_ is claimed before the slow adapter call and preflight, so a second Start fails this
    // test meanwhile; every early return below goes through release to give it back.
    std::unique_lock lock(mu_);
    if (status_.Running || busy_) return Fail("storage migration is already running");
    busy_ = true;
  }
  auto release = [this](Error err) -> Result<MigrationStatus> {
    std::unique_lock lock(mu_);
    busy_ = false;
    idle_.notify_all();
    return Fail(std::move(err));
  };

  // ctx bounds only this call; the confirmation test comes after it, so an unsupported platform is
  // reported even without confirmation.
  auto settings = adapter_->GetSettings(ctx);
  if (!settings) return release(settings.error());
  if (!settings->Supported) return release(platform::ErrUnsupported);
  std::string root = str::TrimSpace(settings->DataRoot);
  if (root.empty()) {
    return release(Error("current Docker data-root is empty; configure Docker storage before migration"));
  }
  if (!confirm) return release(Error("storage migration requires explicit confirmation"));
  PreflightResult pre = Preflight(target, root, data_dir_, probes_, ctx);
  if (!pre.Ready) {
    return release(Error("storage target preflight failed: " + str::Join(pre.Issues.value_or(std::vector<std::string>{}), "; ")));
  }
  // The target is made and opened here, before the service stops; from now
  // on only its descriptor is used, so a link swapped in its place later
  // changes nothing.
  auto opened = internal::openTarget(pre.Target);
  if (!opened) return release(opened.error());
  // Shared so the worker's closure keeps the descriptor open for the whole run.
  auto target_dir = std::make_shared<UniqueFd>(std::move(*opened));

  MigrationStatus next;
  next.Running = true;
  next.Supported = true;
  next.Status = "running";
  next.Source = paths::Clean(root);
  next.Target = pre.Target;
  next.StartedAt = now();
  next.Steps = pendingSteps();
  // TotalBytes is the preflight's measure of the source; the copy fills in the copied counts.
  next.Progress = MigrationProgress{.TotalBytes = pre.SourceBytes};
  {
    std::unique_lock lock(mu_);
    // Kept so a failed save puts the record back exactly as it was.
    MigrationStatus previous = std::move(status_);
    status_ = next;
    // A migration whose state cannot be recorded is not begun: after a crash
    // it could not be told as interrupted.
    if (auto saved = persistLocked(); !saved) {
      status_ = std::move(previous);
      busy_ = false;
      idle_.notify_all();
      return Fail(Error("storage migration state could not be saved: " + saved.error().message));
    }
    // The previous thread cleared busy_ as its last act; it is only returning.
    if (worker_.joinable()) worker_.join();
    // source, target and the AutoStart value read before the stop are copied into the closure, so
    // write_settings writes back the AutoStart that was in force at Start.
    auto worker = Thread::Start([this, source = next.Source, target = next.Target, target_dir,
                                 auto_start = settings->AutoStart] { run(source, target, target_dir, auto_start); });
    if (worker) {
      worker_ = std::move(*worker);
    } else {
      // The service has not been stopped yet here, so only the record is marked failed.
      status_.Running = false;
      status_.Status = "failed";
      status_.Error = "storage migration could not start: " + worker.error().message;
      status_.FinishedAt = now();
      (void)persistLocked();
      busy_ = false;
      idle_.notify_all();
      return Fail(status_.Error);
    }
  }
  log::Printf("storage migration started source=%s target=%s", next.Source.c_str(), next.Target.c_str());
  // Re-read under the shared lock, so the thread may already have moved the first step to running.
  return Status();
}

void MigrationManager::run(std::string source, std::string target, std::shared_ptr<UniqueFd> target_dir,
                           bool auto_start) {
  // A background context: no step of the migration has a deadline.
  auto ctx = Context::Background();
  try {
    // The && chain orders the steps: copy runs only after the stop succeeded, settings only after
    // the copy, start only after the settings; runStep has already recorded any failure.
    if (runStep("stop_service", [&] { return adapter_->Stop(ctx); })) {
      bool copied = runStep("copy_data", [&]() -> bk::Status {
        CopyTotals last;
        // The callback keeps the latest totals and hands them to setProgress, which throttles; the
        // forced call afterwards puts the final totals in the status even if the last callback
        // fell inside the interval.
        auto s = copyDirInto(source, target_dir->get(), target, [&](const CopyTotals& t) {
          last = t;
          setProgress(t, false);
        });
        setProgress(last, true);
        return s;
      });
      bool written = copied && runStep("write_settings", [&]() -> bk::Status {
                       // The daemon is pointed at the path only while it still
                       // names the directory that was filled.
                       if (auto same = internal::sameTarget(target, target_dir->get()); !same) return same;
                       platform::Settings s{.DataRoot = target, .AutoStart = auto_start, .Supported = true, .Message = ""};
                       auto got = adapter_->SetSettings(ctx, s);
                       if (!got) return Fail(got.error());
                       return {};
                     });
      if (written) {
        if (runStep("start_service", [&] { return adapter_->Start(ctx); })) finish("succeeded", "");
      } else {
        // The service was stopped by the first step: bring it back.
        (void)adapter_->Start(ctx);
      }
    }
  } catch (const std::exception& e) {
    // An exception from any step ends the record as failed with its text; the remaining steps are
    // not run.
    finish("failed", std::string("storage migration stopped: ") + e.what());
  }
  // Cleared last, after the record is final, so Wait and the next Start see the finished status.
  std::unique_lock lock(mu_);
  busy_ = false;
  idle_.notify_all();
}

// On failure the step and the whole record get the same message, so the caller only needs the
// bool.
bool MigrationManager::runStep(const std::string& name, const std::function<bk::Status()>& step) {
  setStep(name, "running", "");
  auto s = step();
  if (!s) {
    setStep(name, "failed", s.error().message);
    finish("failed", s.error().message);
    return false;
  }
  setStep(name, "succeeded", "");
  return true;
}

// Each change is saved at once; a name not in the list changes and writes nothing.
void MigrationManager::setStep(const std::string& name, const std::string& status, const std::string& message) {
  std::unique_lock lock(mu_);
  for (auto& step : status_.Steps) {
    if (step.Name != name) continue;
    step.Status = status;
    step.Message = message;
    (void)persistLocked();
    return;
  }
}

void MigrationManager::finish(const std::string& status, const std::string& error) {
  {
    std::unique_lock lock(mu_);
    status_.Running = false;
    status_.Status = status;
    status_.Error = error;
    status_.FinishedAt = now();
    (void)persistLocked();
  }
  if (error.empty()) {
    log::Printf("storage migration finished status=%s", status.c_str());
  } else {
    log::Printf("storage migration finished status=%s error=%s", status.c_str(), error.c_str());
  }
}

// last_progress_ belongs to the migration thread alone, so it is read and set outside mu_. With
// the 200 ms interval, totals at 0, 150 and 260 ms reach the status at 0 and 260 ms. Progress is
// not saved here; the file holds it as of the last step change.
void MigrationManager::setProgress(const CopyTotals& totals, bool force) {
  auto t = std::chrono::steady_clock::now();
  if (!force && t - last_progress_ < kProgressInterval) return;
  last_progress_ = t;
  std::unique_lock lock(mu_);
  // A restored record may have no progress; it is created on first use.
  if (!status_.Progress) status_.Progress.emplace();
  status_.Progress->CopiedBytes = totals.Bytes;
  status_.Progress->CopiedFiles = totals.Files;
}

// Any failure to read, parse or convert the file leaves the constructor's pending record in place.
void MigrationManager::restore() {
  std::string path = statusPath();
  if (path.empty()) return;
  auto data = files::ReadFile(path, kMaxStateFile);
  if (!data) return;
  auto doc = json::Parse(*data);
  if (!doc) return;
  auto saved = parseMigrationStatus(*doc);
  if (!saved) return;
  // A saved record without steps gets the four pending ones.
  if (saved->Steps.empty()) saved->Steps = pendingSteps();
  // A record still marked running at construction is turned into interrupted; recoveryAction sees
  // the steps before the running one is marked failed, so a copy_data left running picks the
  // incomplete-copy advice.
  if (saved->Running) {
    saved->Running = false;
    saved->Status = "interrupted";
    saved->Error = std::string(kInterruptedText);
    saved->RecoveryAction = recoveryAction(saved->Steps);
    saved->FinishedAt = now();
    for (auto& step : saved->Steps) {
      if (step.Status != "running") continue;
      step.Status = "failed";
      step.Message = std::string(kInterruptedText);
    }
  }
  saved->Supported = true;
  {
    std::unique_lock lock(mu_);
    status_ = std::move(*saved);
  }
  // The interrupted form is written back so it is what the file holds from now on.
  persist();
}

void MigrationManager::persist() const {
  std::shared_lock lock(mu_);
  (void)persistLocked();
}

// An empty path means memory-only and counts as success. The directory is made 0755 and the file
// written atomically with mode 0600; keys keep the order tag_invoke inserted them in.
bk::Status MigrationManager::persistLocked() const {
  std::string path = statusPath();
  if (path.empty()) return {};
  std::string text = json::MarshalIndent(boost::json::value_from(status_), /*sort_keys=*/false);
  auto s = files::MkdirAll(paths::Dir(path), 0755);
  if (s) s = files::WriteFileAtomic(path, text, 0600);
  if (!s) log::Printf("storage migration state not saved path=%s error=%s", path.c_str(), s.error().message.c_str());
  return s;
}

}  // namespace bk::storage
