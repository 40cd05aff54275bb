// The request bodies of the API, decoded in one place into the records the
// services take. A body must be a JSON object (an empty body, text that is
// not JSON or another value is refused with the decoder's reason); then the
// record's fields are read: unknown keys are ignored, absent or null ones
// keep their defaults, and a value of the wrong type is an error reading
// "json: cannot unmarshal <kind> into field \"<key>\" of type <type>"
// (a port outside 0..65535 included). Handlers answer a decoding error 400
// before any service is asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "http/exchange.h"
#include "http/layer.h"
#include "services/docker/container_create.h"
#include "services/docker/networks.h"
#include "services/docker/volumes.h"
#include "services/platform/records.h"

namespace bk::handlers {

// POST /images/pull.
struct PullRequest {
  std::string Image, Tag;  // "image", "tag"
};

// POST /networks/:id/connect and /disconnect.
struct NetworkMemberRequest {
  std::string ContainerId;  // "containerId"
};

// PUT /config/mirrors.
struct MirrorsRequest {
  std::optional<std::vector<std::string>> Mirrors;             // "mirrors"; absent or null: unset
  std::optional<std::vector<std::string>> InsecureRegistries;  // "insecureRegistries"
};

// POST /storage/migrate.
struct MigrationRequest {
  std::string Target;    // "target"
  bool Confirm = false;  // "confirm"
};

// POST /compose/:name/actions.
struct ComposeActionRequest {
  std::string Action;  // "action"
};

// POST /acceleration/enable (a body that does not decode asks for no new
// cache path).
struct EnableAccelerationRequest {
  std::string CachePath;  // "cachePath"
};

// The fields of each record (PUT /settings takes platform::Settings).
Status ReadFields(const boost::json::object& o, docker::CreateContainerRequest& out);
Status ReadFields(const boost::json::object& o, docker::CreateNetworkRequest& out);
Status ReadFields(const boost::json::object& o, docker::CreateVolumeRequest& out);
Status ReadFields(const boost::json::object& o, PullRequest& out);
Status ReadFields(const boost::json::object& o, NetworkMemberRequest& out);
Status ReadFields(const boost::json::object& o, MirrorsRequest& out);
Status ReadFields(const boost::json::object& o, platform::Settings& out);
Status ReadFields(const boost::json::object& o, MigrationRequest& out);
Status ReadFields(const boost::json::object& o, EnableAccelerationRequest& out);
Status ReadFields(const boost::json::object& o, ComposeActionRequest& out);

// The body as a JSON object, with the standard refusals.
Result<boost::json::object> DecodeObject(std::string_view body);

// The body decoded as T.
template <class T>
Result<T> DecodeJSON(std::string_view body) {
  auto o = DecodeObject(body);
  if (!o) return Fail(o.error());
  T out;
  if (auto st = ReadFields(*o, out); !st) return Fail(st.error());
  return out;
}

// The request's body decoded as T.
template <class T>
Result<T> DecodeBody(const http::Exchange& x) {
  return DecodeJSON<T>(x.req.body);
}

}  // namespace bk::handlers
