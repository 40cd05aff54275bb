/*
 * Turns an image and tag into the reference the Engine pulls, and turns the Engine's
 * newline-delimited JSON progress into events. ReadPullProgress reads the body in chunks and a
 * line splitter cuts it into lines. PullMessage::Parse decodes each line, and
 * buildPullProgressEvent folds it into the caller's layer map. That map is shared by every line of
 * one pull, so it must outlive the read. After a clean end, the caller builds the final event with
 * PullCompleteEvent from the same map. The tag_invoke overloads let boost::json::value_from
 * serialize these records.
 */
#include "services/docker/pull.h"

#include <limits>

#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/lines.h"
#include "base/strings.h"

namespace bk::docker {

using boost::json::object;
using boost::json::value;

// ---- JSON ----

void tag_invoke(boost::json::value_from_tag, value& jv, const PullLayerProgress& v) {
  object o;
  o["id"] = v.ID;
  o["status"] = v.Status;
  o["current"] = v.Current;
  o["total"] = v.Total;
  o["complete"] = v.Complete;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const PullProgressEvent& v) {
  object o;
  o["id"] = v.ID;
  // Only the complete event sets Image, so progress and error events carry no "image" key.
  json::PutOmitEmpty(o, "image", v.Image);
  o["status"] = v.Status;
  o["progress"] = v.Progress;
  o["overallProgress"] = v.OverallProgress;
  o["completedLayers"] = v.CompletedLayers;
  o["totalLayers"] = v.TotalLayers;
  o["layers"] = boost::json::value_from(v.Layers);
  json::PutOmitEmpty(o, "error", v.Error);
  jv = std::move(o);
}

// ---- references ----

std::string pullReference(const std::string& image, const std::string& tag) {
  // A digest pins the image, so no tag is appended; an empty tag also leaves the image as given,
  // e.g. ("app", "") -> "app".
  if (tag.empty() || image.find('@') != std::string::npos) return image;
  // Only the last path component holds a tag: the colon of a registry's
  // host:port does not.
  auto slash = image.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(image) : std::string_view(image).substr(slash + 1);
  // Example: "localhost:5000/app" with tag "1.0" has no colon in its last component "app", so it
  // gives "localhost:5000/app:1.0". "localhost:5000/app:2" is returned unchanged.
  if (last.find(':') != std::string_view::npos) return image;
  return image + ":" + tag;
}

std::pair<std::string, std::string> SplitReference(const std::string& ref) {
  if (auto at = ref.find('@'); at != std::string::npos) return {ref.substr(0, at), ref.substr(at + 1)};
  auto slash = ref.rfind('/');
  auto colon = ref.rfind(':');
  // A colon before the last slash belongs to a registry port, so "host:5000/app" splits as
  // {"host:5000/app", "latest"}.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    return {ref.substr(0, colon), ref.substr(colon + 1)};
  }
  return {ref, "latest"};
}

// ---- progress ----

namespace internal {

Result<PullMessage> PullMessage::Parse(std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail(json::UnmarshalText(json::KindName(*doc), "a progress message"));
  }
  const object& o = doc->get_object();
  PullMessage m;
  m.Status = json::GetString(o, "status");
  m.ID = json::GetString(o, "id");
  // HasDetail records that the object was present, so buildPullProgressEvent takes this message's
  // numbers instead of the layer's previous ones.
  if (const object* d = json::GetObject(o, "progressDetail")) {
    m.HasDetail = true;
    m.Current = json::GetInt(*d, "current");
    m.Total = json::GetInt(*d, "total");
  }
  if (const object* e = json::GetObject(o, "errorDetail")) {
    m.HasErrorDetail = true;
    m.ErrorDetailMessage = json::GetString(*e, "message");
  }
  m.Error = json::GetString(o, "error");
  return m;
}

bool isLayerComplete(std::string_view status) {
  // Case and surrounding blanks are ignored, so "  Pull Complete " counts; statuses such as
  // "Downloading" do not.
  std::string s = str::ToLower(str::TrimSpace(status));
  return s == "pull complete" || s == "already exists" || s == "download complete" ||
         s == "verifying checksum";
}

PullProgressEvent buildPullProgressEvent(std::map<std::string, PullLayerProgress>& layers, const PullMessage& msg,
                                         std::string_view tag) {
  if (!msg.ID.empty() && msg.ID != tag) {
    PullLayerProgress prev;
    // A layer seen before keeps its byte counts when this message has no progressDetail. For
    // example, a status without detail after "Downloading" 5 of 10 keeps 5 and 10.
    if (auto it = layers.find(msg.ID); it != layers.end()) prev = it->second;
    PullLayerProgress l;
    l.ID = msg.ID;
    l.Status = msg.Status;
    l.Current = msg.HasDetail ? msg.Current : prev.Current;
    l.Total = msg.HasDetail ? msg.Total : prev.Total;
    // Complete is recomputed from each message's status, so a later unfinished status clears it
    // again.
    l.Complete = isLayerComplete(msg.Status);
    layers[msg.ID] = std::move(l);
  }
  // The Engine's numbers are summed without overflow: a sum that would pass
  // the range of int64 stays at its end.
  auto add = [](int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Overflow can only go in the direction of b's sign, so that sign picks the end to stay at.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  };
  int64_t total = 0, current = 0, complete = 0;
  for (const auto& [id, l] : layers) {
    total = add(total, l.Total);
    current = add(current, l.Current);
    if (l.Complete) ++complete;
  }
  PullProgressEvent ev;
  ev.ID = msg.ID;
  ev.Status = msg.Status;
  // This message's own percent, e.g. current 5 of total 20 gives 25. A message without detail or
  // with a zero total leaves 0.
  if (msg.HasDetail && msg.Total > 0) {
    ev.Progress = static_cast<double>(msg.Current) / static_cast<double>(msg.Total) * 100.0;
  }
  // Byte totals are preferred. When no layer reports bytes, the share of complete layers is used
  // instead, e.g. 1 complete of 4 gives 25.
  if (total >= 1) {
    ev.OverallProgress = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  } else if (!layers.empty()) {
    ev.OverallProgress = static_cast<double>(complete) / static_cast<double>(layers.size()) * 100.0;
  }
  ev.CompletedLayers = complete;
  ev.TotalLayers = static_cast<int64_t>(layers.size());
  // The event carries a copy of the whole map, so each callback sees every layer seen so far.
  ev.Layers = layers;
  return ev;
}

}  // namespace internal

// ---- reading the Engine's stream ----

Status ReadPullProgress(net::Reader& body, std::string_view tag, std::map<std::string, PullLayerProgress>& layers,
                        const PullCallback& cb) {
  auto on_line = [&](std::string_view line) {
    auto msg = internal::PullMessage::Parse(line);
    if (!msg) return;
    PullProgressEvent ev = internal::buildPullProgressEvent(layers, *msg, tag);
    std::string_view name = "progress";
    // An errorDetail object wins over the plain error text, even when its message is empty.
    if (msg->HasErrorDetail) {
      ev.Error = msg->ErrorDetailMessage;
      name = "error";
    } else if (!msg->Error.empty()) {
      ev.Error = msg->Error;
      name = "error";
    }
    if (cb) cb(name, ev);
  };
  lines::Splitter lines(kMaxPullLine, lines::Overlong::kFail);
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    // A zero-byte read marks the end of body.
    if (*n == 0) break;
    if (auto st = lines.Feed(std::string_view(buf, *n), on_line); !st) return st;
  }
  lines.Finish(on_line);
  return {};
}

// Takes the map by value so it can be moved into the event. Every layer is counted as complete,
// whatever its own Complete flag says.
PullProgressEvent PullCompleteEvent(const std::string& ref, std::map<std::string, PullLayerProgress> layers) {
  PullProgressEvent done;
  done.ID = ref;
  done.Image = ref;
  done.Status = "complete";
  done.Progress = 100;
  done.OverallProgress = 100;
  done.CompletedLayers = static_cast<int64_t>(layers.size());
  done.TotalLayers = static_cast<int64_t>(layers.size());
  done.Layers = std::move(layers);
  return done;
}

}  // namespace bk::docker
