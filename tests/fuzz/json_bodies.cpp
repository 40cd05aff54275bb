// JSON request bodies into each request record the handlers decode: the
// first byte picks the record, the rest is the body. The decoding is the
// handlers' own: the body must be a JSON object (DecodeObjectBody's rule),
// then each record reads its fields; what decodes is built into the Engine
// body it becomes.
// fuzz-libs: bk_docker bk_compose bk_platform bk_terminal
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
#include "services/compose/project.h"
#include "services/docker/container_create.h"
#include "services/docker/networks.h"
#include "services/docker/volumes.h"
#include "services/platform/records.h"
#include "services/terminal/session.h"

namespace json = bk::json;

namespace {

// DecodeObjectBody of the handlers.
std::optional<boost::json::object> ObjectBody(std::string_view body) {
  if (bk::str::TrimSpace(body).empty()) return std::nullopt;
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(doc->get_object());
}

void Decode(unsigned kind, std::string_view body) {
  switch (kind % 10) {
    case 0: {  // POST /api/containers
      auto o = ObjectBody(body);
      if (!o) return;
      auto req = bk::docker::CreateContainerRequest::FromJSON(*o);
      if (req) (void)boost::json::serialize(bk::docker::buildCreateBody(*req));
      return;
    }
    case 1: {  // POST /api/networks
      auto o = ObjectBody(body);
      if (!o) return;
      auto req = bk::docker::CreateNetworkRequest::FromJSON(*o);
      if (req) (void)boost::json::serialize(bk::docker::buildNetworkCreateBody(*req));
      return;
    }
    case 2: {  // POST /api/volumes
      auto o = ObjectBody(body);
      if (!o) return;
      (void)bk::docker::CreateVolumeRequest::FromJSON(*o);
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
      auto o = ObjectBody(body);
      if (!o) return;
      std::optional<std::vector<std::string>> mirrors, insecure;
      (void)json::Read(*o, "mirrors", mirrors);
      (void)json::Read(*o, "insecureRegistries", insecure);
      return;
    }
    case 6: {  // settings
      auto o = ObjectBody(body);
      if (!o) return;
      bk::platform::Settings s;
      (void)json::Read(*o, "dataRoot", s.DataRoot);
      (void)json::Read(*o, "autoStart", s.AutoStart);
      (void)json::Read(*o, "supported", s.Supported);
      (void)json::Read(*o, "message", s.Message);
      return;
    }
    case 7: {  // migration, pull, network connect: strings and flags
      auto o = ObjectBody(body);
      if (!o) return;
      std::string target, image, tag, container;
      bool confirm = false;
      (void)json::Read(*o, "target", target);
      (void)json::Read(*o, "confirm", confirm);
      (void)json::Read(*o, "image", image);
      (void)json::Read(*o, "tag", tag);
      (void)json::Read(*o, "containerId", container);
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
