/*
 * Implements the Service operations over the Docker Engine's HTTP API. Each public method opens
 * its own client through Connect and issues one or a few calls through DoArray, DoObject or
 * DoNoBody. It then maps the JSON answer to records; no connection or other state is kept between
 * calls. Log methods stream the body instead, copied raw for TTY containers and demultiplexed
 * otherwise. A pull's progress is cut into lines by LineReader and turned into "progress" and
 * "error" events and a final "complete" event.
 */
#include "services/docker/service.h"

#include <chrono>

#include "common/json.h"
#include "common/strings.h"
#include "common/url.h"
#include "services/docker/engine.h"
#include "services/docker/stdcopy.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The largest log text answered in one piece.
// The longest line of a pull's progress stream.
constexpr size_t kMaxPullLine = 64u << 10;

// Opens the client of one operation: environment, then a ping.
Result<std::unique_ptr<EngineClient>> client(const ContextPtr& ctx) { return Connect(ctx); }

// Every id or name placed in an Engine path goes through this escape first.
std::string Seg(const std::string& s) { return url::PathEscape(s); }

Error UnexpectedAnswer(std::string_view what) {
  return Error("cannot read the Docker Engine's answer: expected " + std::string(what));
}

Result<array> DoArray(EngineClient& c, const ContextPtr& ctx, std::string_view path, const Query& q = {}) {
  auto doc = c.DoJSON(ctx, "GET", path, q);
  if (!doc) return Fail(doc.error());
  // A JSON null from the Engine counts as an empty list rather than an error.
  if (doc->is_null()) return array();
  // Any other kind fails with "cannot read the Docker Engine's answer: expected a list".
  if (!doc->is_array()) return Fail(UnexpectedAnswer("a list"));
  return std::move(doc->get_array());
}

Result<object> DoObject(EngineClient& c, const ContextPtr& ctx, std::string_view method, std::string_view path,
                        const Query& q = {}, const value* body = nullptr) {
  auto doc = c.DoJSON(ctx, method, path, q, body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(UnexpectedAnswer("an object"));
  return std::move(doc->get_object());
}

bk::Status DoNoBody(EngineClient& c, const ContextPtr& ctx, std::string_view method, std::string_view path,
                    const Query& q = {}, const value* body = nullptr) {
  // Any answer body is ignored; only the call's success matters.
  auto r = c.Do(ctx, method, path, q, body);
  if (!r) return Fail(r.error());
  return {};
}

// One operation without an answer body: client, then the call.
bk::Status Simple(const ContextPtr& ctx, std::string_view method, const std::string& path, const Query& q = {},
                  const value* body = nullptr) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  return DoNoBody(**c, ctx, method, path, q, body);
}

// Seconds since the Unix epoch, the time stamp handed to mapContainerStats.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since the Unix epoch, handed to buildDockerStats.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Query LogQuery(const std::string& tail, const std::string& since, const std::string& until, bool timestamps,
               bool follow) {
  // Both streams are always requested; since and until are sent only when set.
  Query q{{"stdout", "1"}, {"stderr", "1"}};
  if (!since.empty()) q.emplace_back("since", since);
  if (!until.empty()) q.emplace_back("until", until);
  if (timestamps) q.emplace_back("timestamps", "1");
  if (follow) q.emplace_back("follow", "1");
  // tail is always sent; callers substitute their own default when it is empty.
  q.emplace_back("tail", tail);
  return q;
}

// Whether the container's configuration asks for a TTY (its log is then
// not multiplexed).
Result<bool> HasTTY(EngineClient& c, const ContextPtr& ctx, const std::string& id) {
  auto doc = DoObject(c, ctx, "GET", "/containers/" + Seg(id) + "/json");
  if (!doc) return Fail(doc.error());
  const object* cfg = json::GetObject(*doc, "Config");
  // A missing Config object is taken as no TTY, so the log is then demultiplexed.
  return cfg && json::GetBool(*cfg, "Tty");
}

// The name and tag or digest of a reference, as the Engine's pull takes them.
std::pair<std::string, std::string> SplitReference(const std::string& ref) {
  // Digest form first: everything after '@' becomes the tag argument, e.g. "app@sha256:x" ->
  // {"app", "sha256:x"}.
  if (auto at = ref.find('@'); at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  // No tag in the last path component means "latest".
  return {ref, "latest"};
}

// Splits a reader into lines of at most max bytes (without "\n" or a
// trailing "\r"); the last line may lack its line feed.
class LineReader {
 public:
  // Holds src by reference, so the source must outlive the LineReader.
  LineReader(Reader& src, size_t max) : src_(src), max_(max) {}
  // False at the clean end; an error when a read fails or a line is too long.
  Result<bool> Next(std::string& line) {
    for (;;) {
      // The search starts at scanned_, so bytes already known to hold no line feed are not scanned
      // again after each read.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // A long line whose end came in the same read as its excess.
        if (nl > max_) return Fail("bufio.Scanner: token too long");
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        // A CRLF ending is reduced to the bare line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buf_.size();
      // Checked before reading more, so an unterminated line fails once it passes max and cannot
      // grow the buffer further. For example, with max 65536, a buffer of 65537 bytes without a
      // line feed fails.
      if (buf_.size() > max_) return Fail("bufio.Scanner: token too long");
      // After the source ends, leftover bytes form a final line without a line feed; an empty
      // buffer means a clean end.
      if (eof_) {
        if (buf_.empty()) return false;
        line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      char tmp[16384];
      auto n = src_.Read(tmp, sizeof tmp);
      if (!n) return Fail(n.error());
      // A zero-byte read marks the end; the next pass of the loop then drains what is buffered.
      if (*n == 0) eof_ = true;
      buf_.append(tmp, *n);
    }
  }

 private:
  Reader& src_;
  size_t max_;
  std::string buf_;
  // How far into buf_ is known to hold no line feed; reset to 0 whenever a line is removed.
  size_t scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

// ---- connection ----

object Service::Status(const ContextPtr& ctx) {
  object o;
  // Running means a client could be opened; the error itself is dropped.
  o["running"] = static_cast<bool>(client(ctx));
  return o;
}

Result<object> Service::Info(const ContextPtr& ctx) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto doc = DoObject(**c, ctx, "GET", "/info");
  if (!doc) return Fail(doc.error());
  object o;
  // Only these Engine fields are passed on, renamed to camelCase.
  o["containers"] = json::GetInt(*doc, "Containers");
  o["containersRunning"] = json::GetInt(*doc, "ContainersRunning");
  o["containersPaused"] = json::GetInt(*doc, "ContainersPaused");
  o["containersStopped"] = json::GetInt(*doc, "ContainersStopped");
  o["images"] = json::GetInt(*doc, "Images");
  o["serverVersion"] = json::GetString(*doc, "ServerVersion");
  o["operatingSystem"] = json::GetString(*doc, "OperatingSystem");
  o["architecture"] = json::GetString(*doc, "Architecture");
  o["ncpu"] = json::GetInt(*doc, "NCPU");
  o["memTotal"] = json::GetInt(*doc, "MemTotal");
  o["dockerRootDir"] = json::GetString(*doc, "DockerRootDir");
  return o;
}

// ---- containers ----

Result<std::vector<Container>> Service::ListContainers(const ContextPtr& ctx, bool all) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  Query q;
  // Without "all", the Engine lists only running containers.
  if (all) q.emplace_back("all", "1");
  auto list = DoArray(**c, ctx, "/containers/json", q);
  if (!list) return Fail(list.error());
  std::vector<Container> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    // Entries that are not objects are skipped rather than failing the list.
    if (e.is_object()) out.push_back(mapContainer(e.get_object()));
  }
  return out;
}

Result<ContainerDetail> Service::InspectContainer(const ContextPtr& ctx, const std::string& id) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto doc = DoObject(**c, ctx, "GET", "/containers/" + Seg(id) + "/json");
  if (!doc) return Fail(doc.error());
  return mapContainerDetail(*doc);
}

Result<object> Service::CreateContainer(const ContextPtr& ctx, const CreateContainerRequest& req) {
  // A blank image is rejected before any connection is made.
  if (str::TrimSpace(req.Image).empty()) return Fail("image is required", ErrorKind::kInvalid);
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  Query q;
  // The name goes in the query string, not the body; an empty name is left out.
  if (!req.Name.empty()) q.emplace_back("name", req.Name);
  value body = buildCreateBody(req);
  auto doc = DoObject(**c, ctx, "POST", "/containers/create", q, &body);
  if (!doc) return Fail(doc.error());
  object o;
  o["id"] = json::GetString(*doc, "Id");
  return o;
}

bk::Status Service::StartContainer(const ContextPtr& ctx, const std::string& id) {
  return Simple(ctx, "POST", "/containers/" + Seg(id) + "/start");
}

bk::Status Service::StopContainer(const ContextPtr& ctx, const std::string& id) {
  // t=10 gives the container ten seconds to stop before it is killed.
  return Simple(ctx, "POST", "/containers/" + Seg(id) + "/stop", {{"t", "10"}});
}

bk::Status Service::RestartContainer(const ContextPtr& ctx, const std::string& id) {
  return Simple(ctx, "POST", "/containers/" + Seg(id) + "/restart", {{"t", "10"}});
}

bk::Status Service::PauseContainer(const ContextPtr& ctx, const std::string& id) {
  return Simple(ctx, "POST", "/containers/" + Seg(id) + "/pause");
}

bk::Status Service::UnpauseContainer(const ContextPtr& ctx, const std::string& id) {
  return Simple(ctx, "POST", "/containers/" + Seg(id) + "/unpause");
}

bk::Status Service::RemoveContainer(const ContextPtr& ctx, const std::string& id, bool force) {
  Query q;
  if (force) q.emplace_back("force", "1");
  return Simple(ctx, "DELETE", "/containers/" + Seg(id), q);
}

// ---- logs and stats ----

bk::Status Service::ContainerLogs(const ContextPtr& ctx, const std::string& id, const std::string& tail,
                                  const std::string& since, const std::string& until, bool timestamps, bool follow,
                                  const ChunkSink& sink) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  // The TTY setting must be known before reading, since it decides whether the body is raw text or
  // multiplexed frames.
  auto tty = HasTTY(**c, ctx, id);
  if (!tty) return Fail(tty.error());
  // An empty tail becomes the last 200 lines here, and the last 100 in StreamContainerLogs.
  auto body = (*c)->Stream(ctx, "GET", "/containers/" + Seg(id) + "/logs",
                           LogQuery(tail.empty() ? "200" : tail, since, until, timestamps, follow));
  if (!body) return Fail(body.error());
  // Without a TTY, both stdout and stderr frames go to the same sink.
  return *tty ? CopyStream(**body, sink) : Demultiplex(**body, sink, sink);
}

bk::Status Service::StreamContainerLogs(const ContextPtr& ctx, const std::string& id, const std::string& tail,
                                        const std::string& since, const std::string& until, bool timestamps,
                                        const LogCallback& cb) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto tty = HasTTY(**c, ctx, id);
  if (!tty) return Fail(tty.error());
  // follow is always on, so the call lasts until the body ends or a read fails.
  auto body = (*c)->Stream(ctx, "GET", "/containers/" + Seg(id) + "/logs",
                           LogQuery(tail.empty() ? "100" : tail, since, until, timestamps, true));
  if (!body) return Fail(body.error());
  // Separate writers keep the two streams apart; each is given its stream's name along with cb.
  logLineWriter out("stdout", cb);
  logLineWriter err("stderr", cb);
  // The sinks ignore the writers' results and always report success.
  ChunkSink to_out = [&out](std::string_view chunk) -> bk::Status {
    out.Write(chunk);
    return {};
  };
  ChunkSink to_err = [&err](std::string_view chunk) -> bk::Status {
    err.Write(chunk);
    return {};
  };
  bk::Status st = *tty ? CopyStream(**body, to_out) : Demultiplex(**body, to_out, to_err);
  // Both writers are flushed on every path, before the copy's status is examined.
  out.Flush();
  err.Flush();
  (*body)->Close();
  if (!st) {
    // When the context was cancelled or timed out, its error is returned instead of the read error
    // it caused.
    if (auto e = ctx->Err()) return Fail(*e);
    return st;
  }
  return {};
}

namespace {

Result<docker::ContainerStats> Sample(EngineClient& c, const ContextPtr& ctx, const std::string& id) {
  // stream=0 with one-shot=1 asks for a single sample instead of a continuous stream.
  auto doc = DoObject(c, ctx, "GET", "/containers/" + Seg(id) + "/stats", {{"stream", "0"}, {"one-shot", "1"}});
  if (!doc) return Fail(doc.error());
  return mapContainerStats(*doc, NowUnix());
}

}  // namespace

Result<docker::ContainerStats> Service::ContainerStats(const ContextPtr& ctx, const std::string& id) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  return Sample(**c, ctx, id);
}

Result<DockerStats> Service::AllContainerStats(const ContextPtr& ctx) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  // Only running containers are sampled: the list is requested without "all".
  auto list = DoArray(**c, ctx, "/containers/json");
  if (!list) return Fail(list.error());
  std::vector<docker::ContainerStats> samples;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    Container entry = mapContainer(e.get_object());
    auto s = Sample(**c, ctx, entry.ID);
    // A container whose sample fails is left out rather than failing the whole result.
    if (!s) continue;
    // Gaps in the sample are filled from the list entry.
    if (s->Name.empty()) s->Name = entry.Name;
    if (s->ID.empty()) s->ID = entry.ID;
    samples.push_back(std::move(*s));
  }
  return buildDockerStats(std::move(samples), NowMillis());
}

// ---- images ----

Result<std::vector<docker::Image>> Service::ListImages(const ContextPtr& ctx) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  // all=1 includes intermediate images as well.
  auto list = DoArray(**c, ctx, "/images/json", {{"all", "1"}});
  if (!list) return Fail(list.error());
  std::vector<docker::Image> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    if (e.is_object()) out.push_back(mapImage(e.get_object()));
  }
  return out;
}

Result<ImageDetail> Service::InspectImage(const ContextPtr& ctx, const std::string& id) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto doc = DoObject(**c, ctx, "GET", "/images/" + Seg(id) + "/json");
  if (!doc) return Fail(doc.error());
  return mapImageDetail(*doc);
}

bk::Status Service::PullImage(const ContextPtr& ctx, const std::string& image, const std::string& tag,
                              const PullCallback& cb) {
  if (str::TrimSpace(image).empty()) return Fail("image is required", ErrorKind::kInvalid);
  // A tag is appended only when image names no tag or digest. The reference is then split back
  // into fromImage and tag, e.g. image "app" with tag "" -> "app" -> {"app", "latest"}.
  std::string ref = pullReference(image, tag);
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto [name, ref_tag] = SplitReference(ref);
  auto body = (*c)->Stream(ctx, "POST", "/images/create", {{"fromImage", name}, {"tag", ref_tag}});
  if (!body) return Fail(body.error());

  // Layer state lives for the whole pull; each line updates it and every event gets a copy.
  std::map<std::string, PullLayerProgress> layers;
  LineReader lines(**body, kMaxPullLine);
  std::string line;
  for (;;) {
    auto more = lines.Next(line);
    // On a failed read the body is closed, and a cancelled context's error takes priority over the
    // read error.
    if (!more) {
      (*body)->Close();
      if (auto e = ctx->Err()) return Fail(*e);
      return Fail(more.error());
    }
    if (!*more) break;
    auto msg = PullMessage::Parse(line);
    // Lines that do not decode as an object are skipped.
    if (!msg) continue;
    PullProgressEvent ev = buildPullProgressEvent(layers, *msg);
    std::string_view name_of_event = "progress";
    // errorDetail wins over the plain error string. Either makes the event an "error" event, but
    // the loop goes on reading.
    if (msg->HasErrorDetail) {
      ev.Error = msg->ErrorDetailMessage;
      name_of_event = "error";
    } else if (!msg->Error.empty()) {
      ev.Error = msg->Error;
      name_of_event = "error";
    }
    if (cb) cb(name_of_event, ev);
  }
  (*body)->Close();

  // Reached only after a clean end of the stream, even if error events were sent; every layer is
  // then counted as complete.
  PullProgressEvent done;
  done.ID = ref;
  done.Image = ref;
  done.Status = "complete";
  done.Progress = 100;
  done.OverallProgress = 100;
  done.CompletedLayers = static_cast<int64_t>(layers.size());
  done.TotalLayers = static_cast<int64_t>(layers.size());
  done.Layers = std::move(layers);
  if (cb) cb("complete", done);
  return {};
}

bk::Status Service::RemoveImage(const ContextPtr& ctx, const std::string& id, bool force) {
  Query q;
  if (force) q.emplace_back("force", "1");
  return Simple(ctx, "DELETE", "/images/" + Seg(id), q);
}

// ---- networks, volumes, prune ----

Result<std::vector<docker::Network>> Service::ListNetworks(const ContextPtr& ctx) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto list = DoArray(**c, ctx, "/networks");
  if (!list) return Fail(list.error());
  std::vector<docker::Network> out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    if (e.is_object()) out.push_back(mapNetwork(e.get_object()));
  }
  return out;
}

Result<object> Service::CreateNetwork(const ContextPtr& ctx, const CreateNetworkRequest& req) {
  if (str::TrimSpace(req.Name).empty()) return Fail("network name is required", ErrorKind::kInvalid);
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  value body = buildNetworkCreateBody(req);
  auto doc = DoObject(**c, ctx, "POST", "/networks/create", {}, &body);
  if (!doc) return Fail(doc.error());
  object o;
  o["id"] = json::GetString(*doc, "Id");
  return o;
}

bk::Status Service::RemoveNetwork(const ContextPtr& ctx, const std::string& id) {
  return Simple(ctx, "DELETE", "/networks/" + Seg(id));
}

bk::Status Service::ConnectContainerToNetwork(const ContextPtr& ctx, const std::string& network,
                                              const std::string& container) {
  if (str::TrimSpace(container).empty()) return Fail("containerId is required", ErrorKind::kInvalid);
  object body;
  body["Container"] = container;
  body["EndpointConfig"] = nullptr;
  value v = std::move(body);
  return Simple(ctx, "POST", "/networks/" + Seg(network) + "/connect", {}, &v);
}

bk::Status Service::DisconnectContainerFromNetwork(const ContextPtr& ctx, const std::string& network,
                                                   const std::string& container) {
  if (str::TrimSpace(container).empty()) return Fail("containerId is required", ErrorKind::kInvalid);
  object body;
  body["Container"] = container;
  // Force is false, so the Engine is not asked to force the disconnect.
  body["Force"] = false;
  value v = std::move(body);
  return Simple(ctx, "POST", "/networks/" + Seg(network) + "/disconnect", {}, &v);
}

Result<std::vector<docker::Volume>> Service::ListVolumes(const ContextPtr& ctx) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  auto doc = DoObject(**c, ctx, "GET", "/volumes");
  if (!doc) return Fail(doc.error());
  std::map<std::string, std::vector<std::string>> usage;
  // Volume usage is best effort: if listing containers fails, volumes are still returned with
  // empty usage.
  if (auto list = DoArray(**c, ctx, "/containers/json", {{"all", "1"}})) usage = volumeUsageByContainer(*list);
  std::vector<docker::Volume> out;
  // A missing Volumes array gives an empty list.
  if (const array* vols = json::GetArray(*doc, "Volumes")) {
    out.reserve(vols->size());
    for (const auto& v : *vols) {
      if (v.is_object()) out.push_back(mapVolume(v.get_object(), usage));
    }
  }
  return out;
}

Result<object> Service::CreateVolume(const ContextPtr& ctx, const CreateVolumeRequest& req) {
  if (str::TrimSpace(req.Name).empty()) return Fail("volume name is required", ErrorKind::kInvalid);
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  object body;
  body["Driver"] = req.Driver;
  // Options and labels that were not given are sent as JSON null rather than as empty objects.
  body["DriverOpts"] = req.Options ? json::StringMap(*req.Options) : value(nullptr);
  body["Labels"] = req.Labels ? json::StringMap(*req.Labels) : value(nullptr);
  body["Name"] = req.Name;
  value v = std::move(body);
  auto doc = DoObject(**c, ctx, "POST", "/volumes/create", {}, &v);
  if (!doc) return Fail(doc.error());
  return engineVolumeRecord(*doc);
}

bk::Status Service::RemoveVolume(const ContextPtr& ctx, const std::string& name, bool force) {
  Query q;
  if (force) q.emplace_back("force", "1");
  return Simple(ctx, "DELETE", "/volumes/" + Seg(name), q);
}

Result<PruneResult> Service::PruneSystem(const ContextPtr& ctx) {
  auto c = client(ctx);
  if (!c) return Fail(c.error());
  // Counts the entries of an array field; a missing or non-array field counts 0.
  auto count = [](const object& doc, std::string_view key) -> int64_t {
    const array* a = json::GetArray(doc, key);
    return a ? static_cast<int64_t>(a->size()) : 0;
  };
  PruneResult r;
  // The four prunes run in this order, and the first failure returns at once: earlier prunes stay
  // applied and later ones do not run.
  auto containers = DoObject(**c, ctx, "POST", "/containers/prune");
  if (!containers) return Fail(containers.error());
  r.ContainersDeleted = count(*containers, "ContainersDeleted");
  // Space is summed from the container, image and volume answers; the network answer is not read
  // for it.
  r.SpaceReclaimed += json::GetInt(*containers, "SpaceReclaimed");

  auto images = DoObject(**c, ctx, "POST", "/images/prune");
  if (!images) return Fail(images.error());
  r.ImagesDeleted = count(*images, "ImagesDeleted");
  r.SpaceReclaimed += json::GetInt(*images, "SpaceReclaimed");

  auto networks = DoObject(**c, ctx, "POST", "/networks/prune");
  if (!networks) return Fail(networks.error());
  r.NetworksDeleted = count(*networks, "NetworksDeleted");

  auto volumes = DoObject(**c, ctx, "POST", "/volumes/prune");
  if (!volumes) return Fail(volumes.error());
  r.VolumesDeleted = count(*volumes, "VolumesDeleted");
  r.SpaceReclaimed += json::GetInt(*volumes, "SpaceReclaimed");
  return r;
}

}  // namespace bk::docker
