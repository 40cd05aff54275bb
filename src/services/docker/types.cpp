/*
 * Converts between the Engine's JSON documents and the service's own records. The map functions
 * read Engine list, inspect and stats documents into records, and each ToJSON writes a record back
 * out with camelCase keys. FromJSON reads a request body, stopping at its first bad field, and the
 * build functions turn requests into Engine create bodies. Pull progress and stats summaries are
 * derived values: buildPullProgressEvent keeps per-layer state in a map the caller holds across
 * the messages of one pull. logLineWriter cuts streamed output into timestamped lines for a
 * callback.
 */
#include "services/docker/types.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// ---- reading Engine documents ----

const object* Obj(const object& o, std::string_view key) { return json::GetObject(o, key); }

// Gives nullopt when the key is missing or not an array, so a caller can tell an absent list from
// an empty one. A non-string element becomes an empty string instead of being dropped, so
// positions are kept: ["a", 3] gives {"a", ""}.
OptStringList ListOf(const object& o, std::string_view key) {
  const array* a = json::GetArray(o, key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& v : *a) out.emplace_back(v.is_string() ? std::string(v.get_string()) : std::string());
  return out;
}

// Like ListOf: nullopt when the key holds no object, and a non-string value becomes "" instead of
// being skipped, so {"a": 1} gives {"a": ""}.
OptStringMap MapOf(const object& o, std::string_view key) {
  const object* m = Obj(o, key);
  if (!m) return std::nullopt;
  StringMap out;
  for (const auto& kv : *m) {
    out[std::string(kv.key())] = kv.value().is_string() ? std::string(kv.value().get_string()) : "";
  }
  return out;
}

// The keys of an object used as a set, sorted.
std::vector<std::string> SortedKeys(const object* o) {
  // Only the keys count and their values are ignored. A null pointer gives an empty list, so a
  // caller can pass Obj's result straight in.
  std::vector<std::string> out;
  if (!o) return out;
  for (const auto& kv : *o) out.emplace_back(kv.key());
  std::sort(out.begin(), out.end());
  return out;
}

// Removes at most one leading slash: "/web" gives "web" and "//x" gives "/x".
std::string CutSlash(std::string s) {
  if (!s.empty() && s.front() == '/') s.erase(0, 1);
  return s;
}

// ---- writing records ----

value OptList(const OptStringList& l) { return json::StringList(l); }

// An absent map is written as JSON null and a present but empty one as its own value, so the two
// stay distinct in the output.
value OptMap(const OptStringMap& m) {
  if (!m) return nullptr;
  return json::StringMap(*m);
}

// T must have a ToJSON member, and the items keep their order.
template <class T>
array ArrayOf(const std::vector<T>& items) {
  array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(i.ToJSON());
  return a;
}

// ---- reading request bodies ----

Error TypeError(std::string_view kind, std::string_view key, std::string_view type) {
  // Builds a message such as: json: cannot unmarshal string into field "privatePort" of type
  // uint16. Its kind is kInvalid, so it reports bad input.
  return Error("json: cannot unmarshal " + std::string(kind) + " into field \"" + std::string(key) +
                   "\" of type " + std::string(type),
               ErrorKind::kInvalid);
}

// A missing or null key leaves out untouched, so it keeps the caller's default. A number is
// accepted as int64, uint64 or double. A double passes only when it is a whole number in [0,
// 65535]: 80.0 gives 80, while 80.5, -1 and 70000 fail with "number <value>" in the message.
Status ReadUint16(const object& o, std::string_view key, uint16_t& out) {
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number()) return Fail(TypeError(json::KindName(*v), key, "uint16"));
  bool ok = false;
  uint64_t n = 0;
  if (v->is_int64()) {
    // Both bounds are checked on the signed value. The cast on the next line is only used when ok
    // holds, so a negative value never becomes a large unsigned port.
    ok = v->get_int64() >= 0 && v->get_int64() <= 65535;
    n = static_cast<uint64_t>(v->get_int64());
  } else if (v->is_uint64()) {
    ok = v->get_uint64() <= 65535;
    n = v->get_uint64();
  } else {
    double d = v->get_double();
    ok = d >= 0 && d <= 65535 && std::trunc(d) == d;
    n = ok ? static_cast<uint64_t>(d) : 0;
  }
  if (!ok) return Fail(TypeError("number " + json::Marshal(*v), key, "uint16"));
  out = static_cast<uint16_t>(n);
  return {};
}

// A missing or null key leaves out as it was. An object replaces it, so {} gives an empty map that
// differs from an absent one. An error from json::Read is passed up unchanged.
Status ReadOptMap(const object& o, std::string_view key, OptStringMap& out) {
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return {};
  StringMap m;
  if (auto st = json::Read(o, key, m); !st) return st;
  out = std::move(m);
  return {};
}

// The objects of a list field; an error when it is not a list of objects.
Result<std::vector<const object*>> ReadObjects(const object& o, std::string_view key, std::string_view type) {
  std::vector<const object*> out;
  const value* v = json::Find(o, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return Fail(TypeError(json::KindName(*v), key, "[]" + std::string(type)));
  for (const auto& e : v->get_array()) {
    // A null element is treated as an object with no keys, so all its fields keep their defaults.
    // The static kEmpty outlives the call, so its address can go into the result.
    if (e.is_null()) {
      static const object kEmpty;
      out.push_back(&kEmpty);
      continue;
    }
    // This error names the element type without the "[]" prefix, while a list-level error uses
    // "[]<type>".
    if (!e.is_object()) return Fail(TypeError(json::KindName(e), key, type));
    out.push_back(&e.get_object());
  }
  return out;
}

// Returns from the enclosing function with the error of the first read that fails, so later fields
// are not read. It expands to a bare if, so it needs a trailing semicolon and must not be followed
// by an else.
#define BK_READ(expr) \
  if (auto st_ = (expr); !st_) return Fail(st_.error())

}  // namespace

// ---- containers ----

value PortMapping::ToJSON() const {
  // ip is omitted when empty and publicPort when it is 0, meaning no host port. privatePort and
  // type are always written.
  object o;
  json::PutOmitEmpty(o, "ip", IP);
  o["privatePort"] = PrivatePort;
  if (PublicPort != 0) o["publicPort"] = PublicPort;
  o["type"] = Type;
  return o;
}

value MountInfo::ToJSON() const {
  object o;
  o["type"] = Type;
  o["source"] = Source;
  o["destination"] = Destination;
  o["mode"] = Mode;
  o["rw"] = RW;
  return o;
}

// The status key carries the normalized state. labels is null when the Engine document had no
// label object.
value Container::ToJSON() const {
  object o;
  o["id"] = ID;
  o["name"] = Name;
  o["image"] = Image;
  o["imageId"] = ImageID;
  o["status"] = Status;
  o["state"] = State;
  o["created"] = Created;
  o["ports"] = ArrayOf(Ports);
  o["networks"] = json::StringList(Networks);
  o["mounts"] = ArrayOf(Mounts);
  o["labels"] = OptMap(Labels);
  return o;
}

value ContainerStateDetail::ToJSON() const {
  object o;
  o["status"] = Status;
  o["running"] = Running;
  o["paused"] = Paused;
  o["restarting"] = Restarting;
  o["pid"] = Pid;
  o["startedAt"] = StartedAt;
  o["finishedAt"] = FinishedAt;
  return o;
}

value ContainerConfigDetail::ToJSON() const {
  object o;
  o["env"] = OptList(Env);
  o["cmd"] = OptList(Cmd);
  o["entrypoint"] = OptList(Entrypoint);
  o["workingDir"] = WorkingDir;
  return o;
}

value ContainerHostConfigDetail::ToJSON() const {
  object o;
  o["restartPolicy"] = RestartPolicy;
  o["privileged"] = Privileged;
  o["memory"] = Memory;
  o["cpuShares"] = CPUShares;
  o["networkMode"] = NetworkMode;
  return o;
}

value ContainerNetwork::ToJSON() const {
  object o;
  o["ipAddress"] = IPAddress;
  o["gateway"] = Gateway;
  o["macAddress"] = MacAddress;
  o["networkID"] = NetworkID;
  return o;
}

// networks becomes an object keyed by network name. labels is null when Config had no label
// object.
value ContainerDetail::ToJSON() const {
  object o;
  o["id"] = ID;
  o["name"] = Name;
  o["image"] = Image;
  o["imageId"] = ImageID;
  o["created"] = Created;
  o["state"] = State.ToJSON();
  o["config"] = Config.ToJSON();
  o["hostConfig"] = HostConfig.ToJSON();
  o["ports"] = ArrayOf(Ports);
  o["mounts"] = ArrayOf(Mounts);
  object nets;
  for (const auto& [name, n] : Networks) nets[name] = n.ToJSON();
  o["networks"] = std::move(nets);
  o["labels"] = OptMap(Labels);
  return o;
}

// Blank or whitespace-only input gives "unknown". Anything else is lowercased but not trimmed, so
// "Running" gives "running".
std::string normalizeContainerStatus(std::string_view state) {
  if (str::TrimSpace(state).empty()) return "unknown";
  return str::ToLower(state);
}

namespace {

MountInfo MapMount(const object& m) {
  MountInfo mi;
  mi.Type = json::GetString(m, "Type");
  mi.Source = json::GetString(m, "Source");
  mi.Destination = json::GetString(m, "Destination");
  mi.Mode = json::GetString(m, "Mode");
  mi.RW = json::GetBool(m, "RW");
  return mi;
}

// A document without a Mounts array gives an empty list. Entries that are not objects are skipped.
std::vector<MountInfo> MapMounts(const object& doc) {
  std::vector<MountInfo> out;
  if (const array* mounts = json::GetArray(doc, "Mounts")) {
    for (const auto& m : *mounts) {
      if (m.is_object()) out.push_back(MapMount(m.get_object()));
    }
  }
  return out;
}

// A value above 65535 gives 0 instead of wrapping, so 70000 yields 0 and not 4464.
uint16_t PortNumber(const object& o, std::string_view key) {
  uint64_t n = json::GetUint(o, key);
  return n > 65535 ? 0 : static_cast<uint16_t>(n);
}

}  // namespace

// Reads one entry of the Engine's container list. Name is the first of Names with one slash cut.
// Networks holds only the network names, in the order the object stores them.
Container mapContainer(const object& s) {
  Container c;
  c.ID = json::GetString(s, "Id");
  if (const array* names = json::GetArray(s, "Names"); names && !names->empty() && (*names)[0].is_string()) {
    c.Name = CutSlash(std::string((*names)[0].get_string()));
  }
  c.Image = json::GetString(s, "Image");
  c.ImageID = json::GetString(s, "ImageID");
  c.State = json::GetString(s, "State");
  // Status comes from State alone; the Engine document's own Status text is never read.
  c.Status = normalizeContainerStatus(c.State);
  c.Created = json::GetInt(s, "Created");
  if (const array* ports = json::GetArray(s, "Ports")) {
    for (const auto& p : *ports) {
      if (!p.is_object()) continue;
      const object& po = p.get_object();
      PortMapping pm;
      pm.IP = json::GetString(po, "IP");
      pm.PrivatePort = PortNumber(po, "PrivatePort");
      pm.PublicPort = PortNumber(po, "PublicPort");
      pm.Type = json::GetString(po, "Type");
      c.Ports.push_back(std::move(pm));
    }
  }
  if (const object* ns = Obj(s, "NetworkSettings")) {
    if (const object* nets = Obj(*ns, "Networks")) {
      for (const auto& kv : *nets) c.Networks.emplace_back(kv.key());
    }
  }
  c.Mounts = MapMounts(s);
  c.Labels = MapOf(s, "Labels");
  return c;
}

// Each key is "<port>/<proto>", so "8080/udp" gives private port 8080 over udp, and a key without
// a slash counts as tcp. A port number that ParseUint rejects becomes 0. A null or empty binding
// list gives one record without a host side. Otherwise each binding object gives one record, so
// "80/tcp" with two bindings yields two PortMappings that share port 80.
std::vector<PortMapping> mapNATPorts(const object& ports) {
  std::vector<PortMapping> out;
  for (const auto& kv : ports) {
    std::string key(kv.key());
    auto slash = key.find('/');
    std::string number = key.substr(0, slash);
    std::string proto = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
    uint16_t priv = static_cast<uint16_t>(str::ParseUint(number, 16).value_or(0));
    const array* bindings = kv.value().is_array() ? &kv.value().get_array() : nullptr;
    if (!bindings || bindings->empty()) {
      out.push_back(PortMapping{"", priv, 0, proto});
      continue;
    }
    for (const auto& b : *bindings) {
      if (!b.is_object()) continue;
      PortMapping pm;
      pm.IP = json::GetString(b.get_object(), "HostIp");
      pm.PrivatePort = priv;
      auto host_port = str::ParseUint(json::GetString(b.get_object(), "HostPort"), 16);
      pm.PublicPort = static_cast<uint16_t>(host_port.value_or(0));
      pm.Type = proto;
      out.push_back(std::move(pm));
    }
  }
  return out;
}

// ImageID comes from the top-level Image field, while the image name and the labels come from
// Config. Only the name of the restart policy is kept.
ContainerDetail mapContainerDetail(const object& doc) {
  ContainerDetail d;
  d.ID = json::GetString(doc, "Id");
  d.Name = CutSlash(json::GetString(doc, "Name"));
  d.ImageID = json::GetString(doc, "Image");
  d.Created = json::GetString(doc, "Created");
  if (const object* cfg = Obj(doc, "Config")) {
    d.Image = json::GetString(*cfg, "Image");
    d.Config.Env = ListOf(*cfg, "Env");
    d.Config.Cmd = ListOf(*cfg, "Cmd");
    d.Config.Entrypoint = ListOf(*cfg, "Entrypoint");
    d.Config.WorkingDir = json::GetString(*cfg, "WorkingDir");
    d.Labels = MapOf(*cfg, "Labels");
  }
  if (const object* st = Obj(doc, "State")) {
    d.State.Status = json::GetString(*st, "Status");
    d.State.Running = json::GetBool(*st, "Running");
    d.State.Paused = json::GetBool(*st, "Paused");
    d.State.Restarting = json::GetBool(*st, "Restarting");
    d.State.Pid = json::GetInt(*st, "Pid");
    d.State.StartedAt = json::GetString(*st, "StartedAt");
    d.State.FinishedAt = json::GetString(*st, "FinishedAt");
  }
  if (const object* hc = Obj(doc, "HostConfig")) {
    if (const object* rp = Obj(*hc, "RestartPolicy")) d.HostConfig.RestartPolicy = json::GetString(*rp, "Name");
    d.HostConfig.Privileged = json::GetBool(*hc, "Privileged");
    d.HostConfig.Memory = json::GetInt(*hc, "Memory");
    d.HostConfig.CPUShares = json::GetInt(*hc, "CpuShares");
    d.HostConfig.NetworkMode = json::GetString(*hc, "NetworkMode");
  }
  if (const object* ns = Obj(doc, "NetworkSettings")) {
    if (const object* ports = Obj(*ns, "Ports")) d.Ports = mapNATPorts(*ports);
    if (const object* nets = Obj(*ns, "Networks")) {
      for (const auto& kv : *nets) {
        // A network whose value is not an object gets no entry at all, so Networks can hold fewer
        // names than the Engine listed.
        if (!kv.value().is_object()) continue;  // no endpoint settings
        const object& ep = kv.value().get_object();
        ContainerNetwork n;
        n.IPAddress = json::GetString(ep, "IPAddress");
        n.Gateway = json::GetString(ep, "Gateway");
        n.MacAddress = json::GetString(ep, "MacAddress");
        n.NetworkID = json::GetString(ep, "NetworkID");
        d.Networks[std::string(kv.key())] = std::move(n);
      }
    }
  }
  // Mounts are read the same way as for list entries, through MapMounts.
  d.Mounts = MapMounts(doc);
  return d;
}

// Fields are read in a fixed order and the first failure returns its error. Port numbers go
// through ReadUint16, so a value out of range is rejected instead of being cut to 16 bits. Null
// entries in ports or volumes yield records with default fields.
Result<CreateContainerRequest> CreateContainerRequest::FromJSON(const object& o) {
  CreateContainerRequest r;
  BK_READ(json::Read(o, "name", r.Name));
  BK_READ(json::Read(o, "image", r.Image));
  auto ports = ReadObjects(o, "ports", "PortMapping");
  if (!ports) return Fail(ports.error());
  for (const object* p : *ports) {
    PortMapping pm;
    BK_READ(json::Read(*p, "ip", pm.IP));
    BK_READ(ReadUint16(*p, "privatePort", pm.PrivatePort));
    BK_READ(ReadUint16(*p, "publicPort", pm.PublicPort));
    BK_READ(json::Read(*p, "type", pm.Type));
    r.Ports.push_back(std::move(pm));
  }
  BK_READ(json::Read(o, "env", r.Env));
  auto vols = ReadObjects(o, "volumes", "VolumeMount");
  if (!vols) return Fail(vols.error());
  for (const object* v : *vols) {
    VolumeMount vm;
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
  BK_READ(ReadOptMap(o, "labels", r.Labels));
  return r;
}

// Each port gives the key "<privatePort>/<type, or tcp when empty>" in both ExposedPorts and
// PortBindings. For example private 80 and public 8080 on IP "" give "80/tcp" with HostIp "" and
// HostPort "8080", and public 0 gives HostPort "". A volume needs both paths or it is skipped; an
// empty mode becomes rw, as in "/data:/srv:rw". The restart policy defaults to "unless-stopped".
object buildCreateBody(const CreateContainerRequest& req) {
  object exposed;
  object bindings;
  for (const auto& p : req.Ports) {
    std::string key = log::Sprintf("%d/%s", p.PrivatePort, p.Type.empty() ? "tcp" : p.Type.c_str());
    exposed[key] = object();
    object b;
    b["HostIp"] = p.IP;
    b["HostPort"] = p.PublicPort == 0 ? std::string() : std::to_string(p.PublicPort);
    bindings[key] = array{std::move(b)};  // a later mapping of the same key replaces it
  }
  array binds;
  for (const auto& v : req.Volumes) {
    if (v.HostPath.empty() || v.ContainerPath.empty()) continue;
    binds.emplace_back(v.HostPath + ":" + v.ContainerPath + ":" + (v.Mode.empty() ? "rw" : v.Mode));
  }

  object host;
  host["Binds"] = std::move(binds);
  host["PortBindings"] = std::move(bindings);
  object restart;
  restart["Name"] = req.RestartPolicy.empty() ? "unless-stopped" : req.RestartPolicy;
  host["RestartPolicy"] = std::move(restart);
  host["Privileged"] = req.Privileged;
  // Memory and CpuShares are always sent, zero included. NetworkMode is only sent when one is set.
  host["Memory"] = req.Memory;
  host["CpuShares"] = req.CPUShares;
  if (!req.NetworkMode.empty()) host["NetworkMode"] = req.NetworkMode;

  object body;
  body["Image"] = req.Image;
  body["Env"] = OptList(req.Env);
  body["Cmd"] = OptList(req.Command);
  body["Entrypoint"] = OptList(req.Entrypoint);
  body["WorkingDir"] = req.WorkingDir;
  body["ExposedPorts"] = std::move(exposed);
  body["Labels"] = OptMap(req.Labels);
  body["HostConfig"] = std::move(host);
  return body;
}

// ---- logs and stats ----

value LogStreamEvent::ToJSON() const {
  // timestamp is omitted when empty.
  object o;
  o["line"] = Line;
  o["stream"] = Stream;
  json::PutOmitEmpty(o, "timestamp", Timestamp);
  return o;
}

// Without a clock the writer uses whole seconds since the Unix epoch from the system clock. A test
// can pass a fixed clock instead.
logLineWriter::logLineWriter(std::string stream, Callback cb, Clock now)
    : stream_(std::move(stream)), cb_(std::move(cb)), now_(std::move(now)) {
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// Feed passes the lines it yields to Send, and its result is discarded.
void logLineWriter::Write(std::string_view data) {
  (void)lines_.Feed(data, [this](std::string_view line) { Send(line); });
}

// Meant for after the last Write: Finish passes whatever lines it still yields to Send.
void logLineWriter::Flush() {
  lines_.Finish([this](std::string_view line) { Send(line); });
}

// Trailing carriage returns are stripped, so "a\r\r" becomes "a". A line that is empty after that
// is dropped, and nothing is sent when no callback was given. The timestamp is the clock's time at
// sending, formatted as RFC 3339 in UTC.
void logLineWriter::Send(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || !cb_) return;
  cb_(LogStreamEvent{std::string(line), stream_, timefmt::FormatRFC3339UTC(now_())});
}

value ContainerStats::ToJSON() const {
  object o;
  o["id"] = ID;
  o["name"] = Name;
  o["cpuPercent"] = CPUPercent;
  o["memoryUsage"] = MemoryUsage;
  o["memoryLimit"] = MemoryLimit;
  o["memoryPercent"] = MemoryPercent;
  o["networkRx"] = NetworkRx;
  o["networkTx"] = NetworkTx;
  o["timestamp"] = Timestamp;
  return o;
}

value StatsSummary::ToJSON() const {
  object o;
  o["totalCPU"] = TotalCPU;
  o["totalMemoryUsage"] = TotalMemoryUsage;
  o["totalMemoryLimit"] = TotalMemoryLimit;
  o["totalNetworkRx"] = TotalNetworkRx;
  o["totalNetworkTx"] = TotalNetworkTx;
  o["containerCount"] = ContainerCount;
  return o;
}

value DockerStats::ToJSON() const {
  object o;
  o["containers"] = ArrayOf(Containers);
  o["summary"] = Summary.ToJSON();
  o["timestamp"] = Timestamp;
  return o;
}

// sub returns the static empty object for any missing section, so the lookups below never
// dereference a null pointer.
ContainerStats mapContainerStats(const object& doc, int64_t now_unix) {
  static const object kEmpty;
  auto sub = [](const object* o, std::string_view key) -> const object& {
    const object* r = o ? Obj(*o, key) : nullptr;
    return r ? *r : kEmpty;
  };
  const object& cpu = sub(&doc, "cpu_stats");
  const object& precpu = sub(&doc, "precpu_stats");
  const object& usage = sub(&cpu, "cpu_usage");
  const object& preusage = sub(&precpu, "cpu_usage");

  ContainerStats s;
  // The CPU count is online_cpus, then the length of percpu_usage, then 1, so the product below
  // always has at least one CPU.
  uint64_t cpus = json::GetUint(cpu, "online_cpus");
  if (cpus == 0) {
    if (const array* per = json::GetArray(usage, "percpu_usage")) cpus = per->size();
  }
  if (cpus == 0) cpus = 1;
  // The deltas are computed in double, so a counter that went down gives a negative value instead
  // of a wrapped unsigned one. Only when both deltas are positive is the share set. For example
  // usage growing by 2e8 while the system grows by 4e9 on 4 CPUs gives 0.05 * 4 * 100 = 20%. An
  // empty precpu section or a reset counter leaves CPUPercent at its default.
  double cpu_delta = static_cast<double>(json::GetUint(usage, "total_usage")) -
                     static_cast<double>(json::GetUint(preusage, "total_usage"));
  double sys_delta = static_cast<double>(json::GetUint(cpu, "system_cpu_usage")) -
                     static_cast<double>(json::GetUint(precpu, "system_cpu_usage"));
  if (cpu_delta > 0 && sys_delta > 0) s.CPUPercent = cpu_delta / sys_delta * static_cast<double>(cpus) * 100.0;

  const object& mem = sub(&doc, "memory_stats");
  const object& mstats = sub(&mem, "stats");
  uint64_t used = json::GetUint(mem, "usage");
  auto entry = [&](std::string_view key) -> std::optional<uint64_t> {
    if (mstats.find(key) == mstats.end()) return std::nullopt;
    return json::GetUint(mstats, key);
  };
  // Usage is reduced by inactive_file when that entry exists and is smaller, else by cache under
  // the same test, else it is reported as is. For example usage 500 with inactive_file 100 gives
  // 400. An entry that is not smaller than usage is skipped, so the result never underflows.
  if (auto inactive = entry("inactive_file"); inactive && *inactive < used) {
    s.MemoryUsage = used - *inactive;
  } else if (auto cache = entry("cache"); cache && *cache < used) {
    s.MemoryUsage = used - *cache;
  } else {
    s.MemoryUsage = used;
  }
  s.MemoryLimit = json::GetUint(mem, "limit");
  // A zero limit leaves MemoryPercent at its default instead of dividing by zero.
  if (s.MemoryLimit > 0) {
    s.MemoryPercent = static_cast<double>(s.MemoryUsage) / static_cast<double>(s.MemoryLimit) * 100.0;
  }

  // Received and sent bytes are summed over every interface whose value is an object.
  if (const object* nets = Obj(doc, "networks")) {
    for (const auto& kv : *nets) {
      if (!kv.value().is_object()) continue;
      s.NetworkRx += json::GetUint(kv.value().get_object(), "rx_bytes");
      s.NetworkTx += json::GetUint(kv.value().get_object(), "tx_bytes");
    }
  }

  // The reading's own time is used when "read" parses and is not the zero time. Otherwise the
  // caller's now_unix is used, so every record carries a real timestamp.
  std::string read = json::GetString(doc, "read");
  auto t = timefmt::ParseRFC3339(read);
  if (read.empty() || read.starts_with("0001-01-01T00:00:00") || !t) {
    s.Timestamp = timefmt::FormatRFC3339UTC(now_unix);
  } else {
    s.Timestamp = timefmt::FormatRFC3339UTC(*t);
  }
  s.ID = json::GetString(doc, "id");
  s.Name = CutSlash(json::GetString(doc, "name"));
  return s;
}

// The totals add up every sample, so TotalCPU is a sum of percentages: 150% and 30% give 180.
// ContainerCount is the number of samples, and now_ms is stored unchanged.
DockerStats buildDockerStats(std::vector<ContainerStats> samples, int64_t now_ms) {
  DockerStats d;
  for (const auto& s : samples) {
    d.Summary.TotalCPU += s.CPUPercent;
    d.Summary.TotalMemoryUsage += s.MemoryUsage;
    d.Summary.TotalMemoryLimit += s.MemoryLimit;
    d.Summary.TotalNetworkRx += s.NetworkRx;
    d.Summary.TotalNetworkTx += s.NetworkTx;
  }
  d.Summary.ContainerCount = static_cast<int64_t>(samples.size());
  d.Containers = std::move(samples);
  d.Timestamp = now_ms;
  return d;
}

// ---- images ----

value Image::ToJSON() const {
  // repoTags, repoDigests and labels are null when the Engine gave no list or object.
  object o;
  o["id"] = ID;
  o["repoTags"] = OptList(RepoTags);
  o["repoDigests"] = OptList(RepoDigests);
  o["created"] = Created;
  o["size"] = Size;
  o["virtualSize"] = VirtualSize;
  o["labels"] = OptMap(Labels);
  o["containers"] = Containers;
  return o;
}

// Unlike Image::ToJSON, empty strings, lists and maps are left out entirely rather than written as
// null.
value ImageDetail::ToJSON() const {
  object o;
  o["id"] = ID;
  o["repoTags"] = OptList(RepoTags);
  o["repoDigests"] = OptList(RepoDigests);
  json::PutOmitEmpty(o, "created", Created);
  json::PutOmitEmpty(o, "author", Author);
  json::PutOmitEmpty(o, "dockerVersion", DockerVersion);
  json::PutOmitEmpty(o, "architecture", Architecture);
  json::PutOmitEmpty(o, "variant", Variant);
  json::PutOmitEmpty(o, "os", OS);
  json::PutOmitEmpty(o, "osVersion", OSVersion);
  o["size"] = Size;
  o["virtualSize"] = VirtualSize;
  if (!Labels.empty()) o["labels"] = json::StringMap(Labels);
  if (!Env.empty()) o["env"] = json::StringList(Env);
  if (!Cmd.empty()) o["cmd"] = json::StringList(Cmd);
  if (!Entrypoint.empty()) o["entrypoint"] = json::StringList(Entrypoint);
  json::PutOmitEmpty(o, "workingDir", WorkingDir);
  if (!ExposedPorts.empty()) o["exposedPorts"] = json::StringList(ExposedPorts);
  if (!Volumes.empty()) o["volumes"] = json::StringList(Volumes);
  if (!RootFSLayers.empty()) o["rootFSLayers"] = json::StringList(RootFSLayers);
  json::PutOmitEmpty(o, "graphDriver", GraphDriver);
  return o;
}

Image mapImage(const object& s) {
  Image i;
  i.ID = json::GetString(s, "Id");
  i.RepoTags = ListOf(s, "RepoTags");
  i.RepoDigests = ListOf(s, "RepoDigests");
  i.Created = json::GetInt(s, "Created");
  i.Size = json::GetInt(s, "Size");
  i.VirtualSize = json::GetInt(s, "VirtualSize");
  i.Labels = MapOf(s, "Labels");
  i.Containers = json::GetInt(s, "Containers");
  return i;
}

// The Config lists and labels default to empty values instead of nullopt, to match
// ImageDetail::ToJSON, which skips empty ones. Exposed ports and volumes are the sorted keys of
// their objects.
ImageDetail mapImageDetail(const object& doc) {
  ImageDetail d;
  d.ID = json::GetString(doc, "Id");
  d.RepoTags = ListOf(doc, "RepoTags");
  d.RepoDigests = ListOf(doc, "RepoDigests");
  d.Created = json::GetString(doc, "Created");
  d.Author = json::GetString(doc, "Author");
  d.DockerVersion = json::GetString(doc, "DockerVersion");
  d.Architecture = json::GetString(doc, "Architecture");
  d.Variant = json::GetString(doc, "Variant");
  d.OS = json::GetString(doc, "Os");
  d.OSVersion = json::GetString(doc, "OsVersion");
  d.Size = json::GetInt(doc, "Size");
  d.VirtualSize = json::GetInt(doc, "VirtualSize");
  if (const object* cfg = Obj(doc, "Config")) {
    d.Labels = MapOf(*cfg, "Labels").value_or(StringMap{});
    d.Env = ListOf(*cfg, "Env").value_or(std::vector<std::string>{});
    d.Cmd = ListOf(*cfg, "Cmd").value_or(std::vector<std::string>{});
    d.Entrypoint = ListOf(*cfg, "Entrypoint").value_or(std::vector<std::string>{});
    d.WorkingDir = json::GetString(*cfg, "WorkingDir");
    d.ExposedPorts = SortedKeys(Obj(*cfg, "ExposedPorts"));
    d.Volumes = SortedKeys(Obj(*cfg, "Volumes"));
  }
  if (const object* rootfs = Obj(doc, "RootFS")) {
    d.RootFSLayers = ListOf(*rootfs, "Layers").value_or(std::vector<std::string>{});
  }
  if (const object* gd = Obj(doc, "GraphDriver")) d.GraphDriver = json::GetString(*gd, "Name");
  return d;
}

value PullLayerProgress::ToJSON() const {
  object o;
  o["id"] = ID;
  o["status"] = Status;
  o["current"] = Current;
  o["total"] = Total;
  o["complete"] = Complete;
  return o;
}

value PullProgressEvent::ToJSON() const {
  object o;
  o["id"] = ID;
  json::PutOmitEmpty(o, "image", Image);
  o["status"] = Status;
  o["progress"] = Progress;
  o["overallProgress"] = OverallProgress;
  o["completedLayers"] = CompletedLayers;
  o["totalLayers"] = TotalLayers;
  object layers;
  for (const auto& [id, l] : Layers) layers[id] = l.ToJSON();
  o["layers"] = std::move(layers);
  json::PutOmitEmpty(o, "error", Error);
  return o;
}

// A line that parses but is not an object, such as a bare string, fails with a "cannot unmarshal"
// message. HasDetail is set whenever progressDetail is an object, even an empty {}.
Result<PullMessage> PullMessage::Parse(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal " + json::KindName(*doc) + " into a progress message");
  }
  const object& o = doc->get_object();
  PullMessage m;
  m.Status = json::GetString(o, "status");
  m.ID = json::GetString(o, "id");
  if (const object* d = Obj(o, "progressDetail")) {
    m.HasDetail = true;
    m.Current = json::GetInt(*d, "current");
    m.Total = json::GetInt(*d, "total");
  }
  if (const object* e = Obj(o, "errorDetail")) {
    m.HasErrorDetail = true;
    m.ErrorDetailMessage = json::GetString(*e, "message");
  }
  m.Error = json::GetString(o, "error");
  return m;
}

// The tag is added only when the image has no ':' at all: "nginx" with "alpine" gives
// "nginx:alpine", and "nginx:1.25" stays as it is.
std::string pullReference(const std::string& image, const std::string& tag) {
  if (!tag.empty() && image.find(':') == std::string::npos) return image + ":" + tag;
  return image;
}

// The match ignores case and surrounding space and covers these four statuses only. "Downloading"
// and "Extracting", for example, do not count as complete.
bool isLayerComplete(std::string_view status) {
  std::string s = str::ToLower(str::TrimSpace(status));
  return s == "pull complete" || s == "already exists" || s == "download complete" ||
         s == "verifying checksum";
}

// The layers map belongs to the caller and is updated in place, so its state carries across the
// messages of one pull. A message without an ID changes no layer but still yields an event built
// from the current totals.
PullProgressEvent buildPullProgressEvent(std::map<std::string, PullLayerProgress>& layers,
                                         const PullMessage& msg) {
  if (!msg.ID.empty()) {
    PullLayerProgress prev;
    if (auto it = layers.find(msg.ID); it != layers.end()) prev = it->second;
    PullLayerProgress l;
    l.ID = msg.ID;
    l.Status = msg.Status;
    // A message without detail keeps the layer's previous byte counts, so a status line does not
    // reset progress to zero.
    l.Current = msg.HasDetail ? msg.Current : prev.Current;
    l.Total = msg.HasDetail ? msg.Total : prev.Total;
    // Completion is worked out again from each message's status, so a later status that does not
    // count as complete clears the flag.
    l.Complete = isLayerComplete(msg.Status);
    layers[msg.ID] = std::move(l);
  }
  int64_t total = 0, current = 0, complete = 0;
  for (const auto& [id, l] : layers) {
    total += l.Total;
    current += l.Current;
    if (l.Complete) ++complete;
  }
  PullProgressEvent ev;
  ev.ID = msg.ID;
  ev.Status = msg.Status;
  // Progress is set only for a message with detail and a positive total; otherwise it stays at its
  // default.
  if (msg.HasDetail && msg.Total > 0) {
    ev.Progress = static_cast<double>(msg.Current) / static_cast<double>(msg.Total) * 100.0;
  }
  // Overall progress is bytes over bytes when any total is known: layers at 50/100 and 0/300 give
  // 50/400 = 12.5%. Without totals it is the share of layers that are complete, so 1 of 4 gives
  // 25%.
  if (total >= 1) {
    ev.OverallProgress = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  } else if (!layers.empty()) {
    ev.OverallProgress = static_cast<double>(complete) / static_cast<double>(layers.size()) * 100.0;
  }
  ev.CompletedLayers = complete;
  ev.TotalLayers = static_cast<int64_t>(layers.size());
  // The event holds its own copy of the map, so later changes to the caller's map do not reach an
  // event already made.
  ev.Layers = layers;
  return ev;
}

// ---- networks, volumes, prune ----

value IPAMSubnet::ToJSON() const {
  object o;
  json::PutOmitEmpty(o, "subnet", Subnet);
  json::PutOmitEmpty(o, "gateway", Gateway);
  json::PutOmitEmpty(o, "ipRange", IPRange);
  return o;
}

value IPAMConfig::ToJSON() const {
  object o;
  o["driver"] = Driver;
  o["config"] = ArrayOf(Config);
  return o;
}

value NetworkEndpoint::ToJSON() const {
  object o;
  o["name"] = Name;
  o["ipv4Address"] = IPv4Address;
  o["ipv6Address"] = IPv6Address;
  return o;
}

value Network::ToJSON() const {
  object o;
  o["id"] = ID;
  o["name"] = Name;
  o["driver"] = Driver;
  o["scope"] = Scope;
  o["internal"] = Internal;
  o["attachable"] = Attachable;
  o["ipam"] = IPAM.ToJSON();
  object cs;
  for (const auto& [id, e] : Containers) cs[id] = e.ToJSON();
  o["containers"] = std::move(cs);
  o["created"] = Created;
  o["labels"] = OptMap(Labels);
  o["options"] = OptMap(Options);
  return o;
}

// Endpoints whose value is not an object are skipped, and the rest are keyed by the key under
// which the Engine listed them. Created is reduced to seconds by formatTimeSeconds.
Network mapNetwork(const object& doc) {
  Network n;
  n.ID = json::GetString(doc, "Id");
  n.Name = json::GetString(doc, "Name");
  n.Driver = json::GetString(doc, "Driver");
  n.Scope = json::GetString(doc, "Scope");
  n.Internal = json::GetBool(doc, "Internal");
  n.Attachable = json::GetBool(doc, "Attachable");
  if (const object* ipam = Obj(doc, "IPAM")) {
    n.IPAM.Driver = json::GetString(*ipam, "Driver");
    if (const array* cfg = json::GetArray(*ipam, "Config")) {
      for (const auto& c : *cfg) {
        if (!c.is_object()) continue;
        const object& co = c.get_object();
        n.IPAM.Config.push_back(IPAMSubnet{json::GetString(co, "Subnet"), json::GetString(co, "Gateway"),
                                           json::GetString(co, "IPRange")});
      }
    }
  }
  if (const object* cs = Obj(doc, "Containers")) {
    for (const auto& kv : *cs) {
      if (!kv.value().is_object()) continue;
      const object& e = kv.value().get_object();
      n.Containers[std::string(kv.key())] = NetworkEndpoint{
          json::GetString(e, "Name"), json::GetString(e, "IPv4Address"), json::GetString(e, "IPv6Address")};
    }
  }
  n.Created = formatTimeSeconds(json::GetString(doc, "Created"));
  n.Labels = MapOf(doc, "Labels");
  n.Options = MapOf(doc, "Options");
  return n;
}

Result<CreateNetworkRequest> CreateNetworkRequest::FromJSON(const object& o) {
  CreateNetworkRequest r;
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
  return r;
}

// The driver defaults to bridge, and EnableIPv6 is sent only when true. An IPAM block is built
// only when a subnet is given, so a gateway or an IP range without a subnet is not sent.
object buildNetworkCreateBody(const CreateNetworkRequest& req) {
  object body;
  body["Name"] = req.Name;
  body["Driver"] = req.Driver.empty() ? "bridge" : req.Driver;
  if (req.EnableIPv6) body["EnableIPv6"] = true;
  if (!req.Subnet.empty()) {
    object cfg;
    cfg["Subnet"] = req.Subnet;
    json::PutOmitEmpty(cfg, "IPRange", req.IPRange);
    json::PutOmitEmpty(cfg, "Gateway", req.Gateway);
    object ipam;
    ipam["Driver"] = "default";
    ipam["Config"] = array{std::move(cfg)};
    body["IPAM"] = std::move(ipam);
  }
  body["Internal"] = req.Internal;
  body["Attachable"] = req.Attachable;
  body["Options"] = OptMap(req.Options);
  body["Labels"] = OptMap(req.Labels);
  return body;
}

value Volume::ToJSON() const {
  object o;
  o["name"] = Name;
  o["driver"] = Driver;
  o["mountpoint"] = Mountpoint;
  o["created"] = Created;
  o["labels"] = OptMap(Labels);
  o["options"] = OptMap(Options);
  o["scope"] = Scope;
  o["usedBy"] = OptList(UsedBy);
  return o;
}

Result<CreateVolumeRequest> CreateVolumeRequest::FromJSON(const object& o) {
  CreateVolumeRequest r;
  BK_READ(json::Read(o, "name", r.Name));
  BK_READ(json::Read(o, "driver", r.Driver));
  BK_READ(ReadOptMap(o, "labels", r.Labels));
  BK_READ(ReadOptMap(o, "options", r.Options));
  return r;
}

// Maps each volume name to the names of the containers that mount it, taking only mounts of type
// "volume" that have a name. A container without a name adds "". A container that mounts one
// volume twice appears twice.
std::map<std::string, std::vector<std::string>> volumeUsageByContainer(const array& containers) {
  std::map<std::string, std::vector<std::string>> usage;
  for (const auto& c : containers) {
    if (!c.is_object()) continue;
    const object& co = c.get_object();
    std::string name;
    if (const array* names = json::GetArray(co, "Names"); names && !names->empty() && (*names)[0].is_string()) {
      name = CutSlash(std::string((*names)[0].get_string()));
    }
    const array* mounts = json::GetArray(co, "Mounts");
    if (!mounts) continue;
    for (const auto& m : *mounts) {
      if (!m.is_object()) continue;
      const object& mo = m.get_object();
      std::string vol = json::GetString(mo, "Name");
      if (json::GetString(mo, "Type") != "volume" || vol.empty()) continue;
      usage[vol].push_back(name);
    }
  }
  return usage;
}

// UsedBy keeps its default unless the usage map has an entry for the volume's name.
Volume mapVolume(const object& doc, const std::map<std::string, std::vector<std::string>>& usage) {
  Volume v;
  v.Name = json::GetString(doc, "Name");
  v.Driver = json::GetString(doc, "Driver");
  v.Mountpoint = json::GetString(doc, "Mountpoint");
  v.Created = json::GetString(doc, "CreatedAt");
  v.Labels = MapOf(doc, "Labels");
  v.Options = MapOf(doc, "Options");
  v.Scope = json::GetString(doc, "Scope");
  if (auto it = usage.find(v.Name); it != usage.end()) v.UsedBy = it->second;
  return v;
}

// Rebuilds an Engine-shaped volume record from the listed fields only. Status is copied only when
// it is non-empty, ClusterVolume is copied whole, and UsageData keeps just RefCount and Size.
object engineVolumeRecord(const object& doc) {
  object o;
  o["Name"] = json::GetString(doc, "Name");
  o["Driver"] = json::GetString(doc, "Driver");
  o["Mountpoint"] = json::GetString(doc, "Mountpoint");
  json::PutOmitEmpty(o, "CreatedAt", json::GetString(doc, "CreatedAt"));
  o["Labels"] = OptMap(MapOf(doc, "Labels"));
  o["Options"] = OptMap(MapOf(doc, "Options"));
  o["Scope"] = json::GetString(doc, "Scope");
  if (const object* st = Obj(doc, "Status"); st && !st->empty()) o["Status"] = *st;
  if (const object* cv = Obj(doc, "ClusterVolume")) o["ClusterVolume"] = *cv;
  if (const object* ud = Obj(doc, "UsageData")) {
    object u;
    u["RefCount"] = json::GetInt(*ud, "RefCount");
    u["Size"] = json::GetInt(*ud, "Size");
    o["UsageData"] = std::move(u);
  }
  return o;
}

value PruneResult::ToJSON() const {
  object o;
  o["containersDeleted"] = ContainersDeleted;
  o["imagesDeleted"] = ImagesDeleted;
  o["networksDeleted"] = NetworksDeleted;
  o["volumesDeleted"] = VolumesDeleted;
  o["spaceReclaimed"] = SpaceReclaimed;
  return o;
}

// Text that does not parse gives the zero time. Otherwise fractional seconds are dropped, and a
// zero offset written as Z, z, +00:00 or -00:00 becomes "Z", while any other offset such as +02:00
// is kept as written.
std::string formatTimeSeconds(std::string_view t) {
  constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  if (!timefmt::ParseRFC3339(t)) return std::string(kZero);
  // Once parsing succeeded, the first 19 characters are taken as the date and time to the second,
  // and whatever follows them is the fraction and the zone.
  std::string out(t.substr(0, 19));
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  }
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z" || zone == "+00:00" || zone == "-00:00") return out + "Z";
  return out + std::string(zone);
}

}  // namespace bk::docker
