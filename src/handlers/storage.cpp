/*
 * Serves the storage endpoints on top of the platform adapter and the migration manager. The
 * handler keeps references to both plus the data directory. Every call except the migration status
 * poll runs under a 10-second deadline.
 */
#include "handlers/storage.h"

#include <chrono>

#include <boost/json/value_from.hpp>

#include "http/envelope.h"
#include "handlers/common.h"
#include "handlers/requests.h"
#include "services/platform/adapter.h"
#include "services/storage/migration.h"
#include "services/storage/status_page.h"

namespace bk::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kStorageTimeout = 10s;  // adapter calls and the checks before a migration starts

}  // namespace

StorageHandler::StorageHandler(platform::Adapter& adapter, storage::MigrationManager& migrations,
                               std::string data_dir)
    : adapter_(adapter), migrations_(migrations), data_dir_(std::move(data_dir)) {}

void StorageHandler::StorageStatus(http::Exchange& x) {
  CallContext ctx(x, kStorageTimeout);
  // An absent target query passes an empty target to the page builder.
  auto page = storage::BuildStoragePage(ctx.get(), adapter_, migrations_, data_dir_, x.req.QueryOr("target", ""));
  if (!page) return api::Error(x, 500, page.error());
  api::Success(x, boost::json::value_from(*page));
}

void StorageHandler::StorageCandidates(http::Exchange& x) {
  CallContext ctx(x, kStorageTimeout);
  auto got = adapter_.StorageCandidates(ctx.get());
  if (!got) return api::Error(x, 500, got.error());
  api::Success(x, boost::json::value_from(*got));
}

void StorageHandler::StartStorageMigration(http::Exchange& x) {
  auto req = DecodeBody<MigrationRequest>(x);
  if (!req) return api::Error(x, 400, req.error());
  // The deadline covers only the start checks; the migration is followed through
  // StorageMigrationStatus.
  CallContext ctx(x, kStorageTimeout);
  auto started = migrations_.Start(ctx.get(), req->Target, req->Confirm);
  // Errors the adapter marks as unsupported become 501 and any other failure 500.
  if (!started) return api::Error(x, platform::IsUnsupported(started.error()) ? 501 : 500, started.error());
  api::Success(x, boost::json::value_from(*started));
}

void StorageHandler::StorageMigrationStatus(http::Exchange& x) {
  // No context or deadline is made here: the manager's status is answered as it is.
  api::Success(x, boost::json::value_from(migrations_.Status()));
}

}  // namespace bk::handlers
