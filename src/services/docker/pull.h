// Pulling an image: the reference asked for, the Engine's progress lines
// read one by one, and the per-layer and overall progress computed from
// them (buildPullProgressEvent).
//
// The Engine names layers by their short id. Its messages about the whole
// image ("Pulling from library/busybox", "Digest: ...", "Status: ...")
// carry the tag or digest being pulled as their id, or none: they are not
// layers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/error.h"
#include "base/net/conn.h"

namespace bk::docker {

// One layer's state; none omitted.
struct PullLayerProgress {
  std::string ID;                  // "id"
  std::string Status;              // "status": the last status text for it
  int64_t Current = 0, Total = 0;  // "current", "total": bytes
  bool Complete = false;           // "complete"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PullLayerProgress& v);

// The payload of the "progress", "error" and "complete" events.
struct PullProgressEvent {
  std::string ID;                                   // "id": the message's id; the reference in "complete"
  std::string Image;                                // "image", omitted when empty: the reference in "complete"
  std::string Status;                               // "status"
  double Progress = 0;                              // "progress": this message's own percent
  double OverallProgress = 0;                       // "overallProgress": over all layers seen so far
  int64_t CompletedLayers = 0, TotalLayers = 0;     // "completedLayers", "totalLayers"
  std::map<std::string, PullLayerProgress> Layers;  // "layers": every layer seen so far
  std::string Error;                                // "error", omitted when empty
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PullProgressEvent& v);

// Receives each event of a pull: its name ("progress", "error",
// "complete") and its payload.
using PullCallback = std::function<void(std::string_view name, const PullProgressEvent&)>;

// The longest line of the Engine's progress stream.
inline constexpr size_t kMaxPullLine = 64u << 10;

// The reference pulled for image and tag: the tag is added only when the
// image names neither a tag (a ':' in its last path component, after the
// last '/') nor a digest ('@').
std::string pullReference(const std::string& image, const std::string& tag);
// The name and the tag (or digest) of a reference, as the Engine's pull
// takes them: "app:1.0" -> {"app", "1.0"}, "app" -> {"app", "latest"},
// "app@sha256:x" -> {"app", "sha256:x"}.
std::pair<std::string, std::string> SplitReference(const std::string& ref);

// Reads the Engine's progress from body line by line and hands each
// decoded message's event (internal::buildPullProgressEvent) to cb:
// "error" when the message carries an Engine error, else "progress"; lines
// that do not decode are skipped. Returns at the clean end of body, or
// fails with the first read error or "line longer than 65536 bytes".
Status ReadPullProgress(net::Reader& body, std::string_view tag, std::map<std::string, PullLayerProgress>& layers,
                        const PullCallback& cb);
// The last event of a pull that ended cleanly: every layer counted
// complete, 100 percent.
PullProgressEvent PullCompleteEvent(const std::string& ref, std::map<std::string, PullLayerProgress> layers);

// ---- helpers, exposed for tests ----
namespace internal {

// One line of the Engine's pull progress.
struct PullMessage {
  std::string Status, ID;
  bool HasDetail = false;  // "progressDetail" was an object (even {})
  int64_t Current = 0, Total = 0;
  bool HasErrorDetail = false;
  std::string ErrorDetailMessage;
  std::string Error;
  // Decodes one line; an error for a line that is not such an object.
  static Result<PullMessage> Parse(std::string_view line);
};

// The status marks a finished layer.
bool isLayerComplete(std::string_view status);
// Updates the pull's layer map with one message and builds its event. A
// message whose id is empty or equals tag (the tag or digest pulled) is
// about the whole image and leaves the map alone.
PullProgressEvent buildPullProgressEvent(std::map<std::string, PullLayerProgress>& layers, const PullMessage& msg,
                                         std::string_view tag);

}  // namespace internal

}  // namespace bk::docker
