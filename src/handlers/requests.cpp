/*
 * Turns request bodies into the records the services take. DecodeObject checks that the body is a
 * JSON object, then one ReadFields overload per record copies the known keys and stops at the
 * first value of the wrong type. Lists of ports and volumes go through ReadObjects, port numbers
 * through ReadUint16, and maps of labels and options through ReadOptMap. BK_READ returns the error
 * of the first read that fails.
 */
#include "handlers/requests.h"

#include <cmath>

#include "base/json.h"
#include "base/strings.h"

namespace bk::handlers {
namespace {

using boost::json::object;
using boost::json::value;

// Returns the error of a failed read from the enclosing function.
#define BK_READ(expr) \
  if (auto st_ = (expr); !st_) return Fail(st_.error())

// A number from 0 to 65535 under key; absent or null leaves out unchanged.
Status ReadUint16(const object& o, std::string_view key, uint16_t& out) {
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(json::FieldTypeError(json::KindName(*v), key, "uint16"));
  bool ok = false;
  uint64_t n = 0;
  // Boost.JSON holds a number as int64, uint64 or double, so each kind gets its own range check.
  // For example, 8080 is an int64 and passes, -1 fails the lower bound, 8080.0 is a double with no
  // fraction and passes, and 80.5 fails the trunc test.
  if (v->is_int64()) {
    ok = v->get_int64() >= 0 && v->get_int64() <= 65535;
    n = static_cast<uint64_t>(v->get_int64());
  } else if (v->is_uint64()) {
    ok = v->get_uint64() <= 65535;
    n = v->get_uint64();
  } else {
    double d = v->get_double();
    ok = d >= 0 && d <= 65535 && std::trunc(d) == d;
    // The double is cast only after the range check, because converting an out-of-range double to
    // an integer is undefined.
    n = ok ? static_cast<uint64_t>(d) : 0;
  }
  // The error shows the rejected value as JSON, for example number 70000.
  if (!ok) return Fail(json::FieldTypeError("number " + json::Marshal(*v), key, "uint16"));
  // out is written only on success, so a failed read leaves the record's default in place.
  out = static_cast<uint16_t>(n);
  return {};
}

// A map of strings under key; absent or null leaves out unchanged.
Status ReadOptMap(const object& o, std::string_view key, docker::OptStringMap& out) {
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return {};
  // The map is read into a local first, so a failed read leaves out as it was rather than half
  // filled.
  docker::StringMap m;
  if (auto st = json::Read(o, key, m); !st) return st;
  out = std::move(m);
  return {};
}

// The objects of a list field (null entries read as {}); an error when it
// is not a list of objects named by type.
Result<std::vector<const object*>> ReadObjects(const object& o, std::string_view key, std::string_view type) {
  std::vector<const object*> out;
  const value* v = json::Find(o, key);
  // An absent or null list gives no objects, so the record's list stays as it was.
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Fail(json::FieldTypeError(json::KindName(*v), key, "[]" + std::string(type)));
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      // A null entry points at one shared empty object, in which every read finds nothing and
      // leaves a default record. Being static, it outlives the call.
      static const object kEmpty;
      out.push_back(&kEmpty);
      continue;
    }
    if (!e.is_object()) return Fail(json::FieldTypeError(json::KindName(e), key, type));
    // These are pointers into o's array and stay valid only while o lives. The callers use them at
    // once.
    out.push_back(&e.get_object());
  }
  return out;
}

}  // namespace

Result<object> DecodeObject(std::string_view body) {
  // A body of only whitespace counts as empty. It is refused before parsing, with its own message
  // instead of the parser's.
  if (str::TrimSpace(body).empty()) return Fail("request body is empty", ErrorKind::kInvalid);
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(json::UnmarshalText(json::KindName(*doc), "request body of type object"), ErrorKind::kInvalid);
  }
  return std::move(doc->get_object());
}

// The first bad value ends the decode. Fields read before it stay set in r, but DecodeJSON
// discards r on failure.
Status ReadFields(const object& o, docker::CreateContainerRequest& r) {
  BK_READ(json::Read(o, "name", r.Name));
  BK_READ(json::Read(o, "image", r.Image));
  auto ports = ReadObjects(o, "ports", "PortMapping");
  if (!ports) return Fail(ports.error());
  // Each mapping starts from defaults and is appended, so the ports keep the body's order. A null
  // entry adds a default mapping.
  for (const object* p : *ports) {
    docker::PortMapping pm;
    BK_READ(json::Read(*p, "ip", pm.IP));
    BK_READ(ReadUint16(*p, "privatePort", pm.PrivatePort));
    BK_READ(ReadUint16(*p, "publicPort", pm.PublicPort));
    BK_READ(json::Read(*p, "type", pm.Type));
    r.Ports.push_back(std::move(pm));
  }
  BK_READ(json::Read(o, "env", r.Env));
  auto vols = ReadObjects(o, "volumes", "VolumeMount");
  if (!vols) return Fail(vols.error());
  // Volumes follow the same pattern as ports: one default-built mount per entry, in the body's
  // order.
  for (const object* v : *vols) {
    docker::VolumeMount vm;
    BK_READ(json::Read(*v, "hostPath", vm.HostPath));
    BK_READ(json::Read(*v, "containerPath", vm.ContainerPath));
    BK_READ(json::Read(*v, "mode", vm.Mode));
    r.Volumes.push_back(std::move(vm));
  }
  BK_READ(json::Read(o, "networkMode", r.NetworkMode));
  BK_READ(json::Read(o, "restartPolicy", r.RestartPolicy));
  BK_READ(json::Read(o, "command", r.Command));
  BK_READ(json::Read(o, "entrypoint", r.Entrypoint));
  BK_READ(json::Read(o, "workingDir", r.WorkingDir));
  BK_READ(json::Read(o, "privileged", r.Privileged));
  BK_READ(json::Read(o, "memory", r.Memory));
  BK_READ(json::Read(o, "cpuShares", r.CPUShares));
  // Labels go through ReadOptMap, so an absent or null key keeps the field's default instead of
  // becoming an empty map.
  BK_READ(ReadOptMap(o, "labels", r.Labels));
  return {};
}

Status ReadFields(const object& o, docker::CreateNetworkRequest& r) {
  BK_READ(json::Read(o, "name", r.Name));
  BK_READ(json::Read(o, "driver", r.Driver));
  BK_READ(json::Read(o, "subnet", r.Subnet));
  BK_READ(json::Read(o, "gateway", r.Gateway));
  BK_READ(json::Read(o, "ipRange", r.IPRange));
  BK_READ(json::Read(o, "enableIPv6", r.EnableIPv6));
  BK_READ(json::Read(o, "internal", r.Internal));
  BK_READ(json::Read(o, "attachable", r.Attachable));
  BK_READ(ReadOptMap(o, "labels", r.Labels));
  BK_READ(ReadOptMap(o, "options", r.Options));
  return {};
}

Status ReadFields(const object& o, docker::CreateVolumeRequest& r) {
  BK_READ(json::Read(o, "name", r.Name));
  BK_READ(json::Read(o, "driver", r.Driver));
  BK_READ(ReadOptMap(o, "labels", r.Labels));
  BK_READ(ReadOptMap(o, "options", r.Options));
  return {};
}

Status ReadFields(const object& o, PullRequest& r) {
  BK_READ(json::Read(o, "image", r.Image));
  BK_READ(json::Read(o, "tag", r.Tag));
  return {};
}

// A record with a single key needs no BK_READ; the status of that one read is returned as it is.
Status ReadFields(const object& o, ComposeActionRequest& r) { return json::Read(o, "action", r.Action); }

Status ReadFields(const object& o, NetworkMemberRequest& r) { return json::Read(o, "containerId", r.ContainerId); }

Status ReadFields(const object& o, MirrorsRequest& r) {
  BK_READ(json::Read(o, "mirrors", r.Mirrors));
  BK_READ(json::Read(o, "insecureRegistries", r.InsecureRegistries));
  return {};
}

// The same four keys are read by the settings decoder in the service handlers.
Status ReadFields(const object& o, platform::Settings& s) {
  BK_READ(json::Read(o, "dataRoot", s.DataRoot));
  BK_READ(json::Read(o, "autoStart", s.AutoStart));
  BK_READ(json::Read(o, "supported", s.Supported));
  BK_READ(json::Read(o, "message", s.Message));
  return {};
}

Status ReadFields(const object& o, MigrationRequest& r) {
  BK_READ(json::Read(o, "target", r.Target));
  BK_READ(json::Read(o, "confirm", r.Confirm));
  return {};
}

Status ReadFields(const object& o, EnableAccelerationRequest& r) { return json::Read(o, "cachePath", r.CachePath); }

}  // namespace bk::handlers
