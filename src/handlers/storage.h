// The storage endpoints: the data-root overview (with the preflight of a
// proposed target), the storage candidates, starting a data-root migration
// and following it. Holds references to what it uses; the app owns them.
#pragma once

#include <string>

#include "http/layer.h"
#include "http/exchange.h"

namespace bk::platform { class Adapter; }
namespace bk::storage { class MigrationManager; }

namespace bk::handlers {

class StorageHandler {
 public:
  StorageHandler(platform::Adapter& adapter, storage::MigrationManager& migrations, std::string data_dir);

  // GET /storage/status?target= (10 s): 500 when the adapter cannot read
  // its settings.
  void StorageStatus(http::Exchange& x);
  // GET /storage/candidates (10 s): the adapter's record; 500 on failure.
  void StorageCandidates(http::Exchange& x);
  // POST /storage/migrate {"target","confirm"} (10 s for the checks): the
  // new migration status; 400 for a body that does not decode, 501 when the
  // adapter cannot change settings, 500 for every other refusal.
  void StartStorageMigration(http::Exchange& x);
  // GET /storage/migrate/status: the migration status; never fails.
  void StorageMigrationStatus(http::Exchange& x);

 private:
  platform::Adapter& adapter_;
  storage::MigrationManager& migrations_;
  const std::string data_dir_;  // as the options hold it (trimmed)
};

}  // namespace bk::handlers
