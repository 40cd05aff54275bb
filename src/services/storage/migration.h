// The data-root migration: stop the Docker service, copy the whole data-root
// to the target, point the daemon's settings at the target, start the
// service again. Everything about the service and its settings goes through
// the platform adapter; the copy is done here, on a background thread. The
// status lives in one record that requests read at any time and that is
// saved to "<data dir>/state/storage-migration.json" at every step change,
// so that a migration cut short by a crash is reported at the next start.
// The old data-root is never modified or removed.
//
//   storage::MigrationManager m(adapter, data_dir);      // restores a saved status
//   auto st = m.Start(ctx, "/mnt/sda1/docker", true);    // returns at once
//   ... m.Status() ... // "running" -> "succeeded" / "failed"
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "services/platform/adapter.h"
#include "services/storage/copy.h"
#include "base/unique_fd.h"
#include "services/storage/migration_status.h"
#include "services/storage/preflight.h"

namespace bk::storage {

class MigrationManager {
 public:
  // Restores the saved status (an interrupted migration becomes
  // "interrupted" with a recovery action). An empty data directory means no
  // state file: the status lives in memory only.
  MigrationManager(std::shared_ptr<platform::Adapter> adapter, std::string data_dir,
                   Probes probes = DefaultProbes());
  // Waits for a running migration to end.
  ~MigrationManager();
  MigrationManager(const MigrationManager&) = delete;
  MigrationManager& operator=(const MigrationManager&) = delete;

  // Checks and starts a migration to target; returns the new status while
  // the migration goes on on its own thread. Fails, leaving the status as
  // it was, with "storage migration is already running", the adapter's
  // error, ErrUnsupported, "current Docker data-root is empty; configure
  // Docker storage before migration", "storage migration requires explicit
  // confirmation" or "storage target preflight failed: <issues>". ctx bounds
  // the adapter call only; the preflight and the migration take no deadline.
  Result<MigrationStatus> Start(const ContextPtr& ctx, const std::string& target, bool confirm);

  // A copy of the status. Thread-safe.
  MigrationStatus Status() const;

  // Blocks until no migration runs (nor its service restart after a failure).
  void Wait();

  // The file-system probes of the preflight.
  const Probes& probes() const { return probes_; }
  // The state file; "" without a data directory.
  std::string statusPath() const;

 private:
  void run(std::string source, std::string target, std::shared_ptr<UniqueFd> target_dir, bool auto_start);
  bool runStep(const std::string& name, const std::function<bk::Status()>& step);
  void setStep(const std::string& name, const std::string& status, const std::string& message);
  void finish(const std::string& status, const std::string& error);
  void setProgress(const CopyTotals& totals, bool force);
  void restore();
  void persist() const;
  bk::Status persistLocked() const;  // REQUIRES: mu_ held (shared or exclusive); failures are also logged

  const std::shared_ptr<platform::Adapter> adapter_;
  const std::string data_dir_;
  const Probes probes_;

  mutable std::shared_mutex mu_;
  MigrationStatus status_;  // guarded by mu_
  // A Start is between its running test and the installation of its status,
  // or a migration thread has not yet returned; guarded by mu_.
  bool busy_ = false;
  std::condition_variable_any idle_;  // signalled when busy_ turns false
  Thread worker_;                // the migration thread; touched only under mu_ by Start

  std::chrono::steady_clock::time_point last_progress_{};  // the migration thread's own
};

// ---- helpers, exposed for tests ----
namespace internal {

// Makes the migration target ready and opens it, once: its parent is
// opened, a missing leaf made there (0755), and the leaf opened without
// following a link. The directory must then belong to this process's user
// and be writable by nobody else, and be empty. Errors name the target.
Result<UniqueFd> openTarget(const std::string& target);
// Whether target still names the directory open at dir (no link, nothing
// swapped in its place).
bk::Status sameTarget(const std::string& target, int dir);

}  // namespace internal

}  // namespace bk::storage
