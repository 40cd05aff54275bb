// JSON request bodies into each request record the handlers decode: the
// first byte picks the record, the rest is the body. The decoding is the
// handlers' own (handlers/requests: the body must be a JSON object, then
// each record reads its fields); what decodes is built into the Engine body
// it becomes.
// fuzz-libs: bk_app
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "handlers/requests.h"
#include "services/compose/project.h"
#include "services/terminal/session.h"

namespace json = bk::json;
namespace handlers = bk::handlers;

namespace {

void Decode(unsigned kind, std::string_view body) {
  switch (kind % 10) {
    case 0: {  // POST /api/containers
      auto req = handlers::DecodeJSON<bk::docker::CreateContainerRequest>(body);
      if (req) (void)boost::json::serialize(bk::docker::buildCreateBody(*req));
      return;
    }
    case 1: {  // POST /api/networks
      auto req = handlers::DecodeJSON<bk::docker::CreateNetworkRequest>(body);
      if (req) (void)boost::json::serialize(bk::docker::buildNetworkCreateBody(*req));
      return;
    }
    case 2: {  // POST /api/volumes
      (void)handlers::DecodeJSON<bk::docker::CreateVolumeRequest>(body);
      return;
    }
    case 3: {  // compose create and update
      auto doc = json::Parse(body);
      if (doc) (void)bk::compose::ParseUpsertRequest(*doc);
      return;
    }
    case 4: {  // compose import
      auto doc = json::Parse(body);
      if (doc) (void)bk::compose::ParseImportRequest(*doc);
      return;
    }
    case 5: {  // mirrors
      (void)handlers::DecodeJSON<handlers::MirrorsRequest>(body);
      return;
    }
    case 6: {  // settings
      (void)handlers::DecodeJSON<bk::platform::Settings>(body);
      return;
    }
    case 7: {  // migration, pull, network connect: strings and flags
      (void)handlers::DecodeJSON<handlers::MigrationRequest>(body);
      (void)handlers::DecodeJSON<handlers::PullRequest>(body);
      (void)handlers::DecodeJSON<handlers::NetworkMemberRequest>(body);
      return;
    }
    case 8: {  // the terminal's control messages (resize)
      auto r = bk::terminal::internal::parseControl(body);
      if (!r && (r.error().code != 1007 && r.error().code != 1003)) __builtin_trap();
      return;
    }
    default: {  // the terminal's command query value
      auto words = bk::terminal::parseTerminalCommand(body);
      if (words && words->empty()) __builtin_trap();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Decode(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
