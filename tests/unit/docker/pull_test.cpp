// Pull references and the arithmetic of pull progress.
#include "services/docker/pull.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json/value_from.hpp>

#include "docker/record_json.h"

namespace bk::docker {
namespace {

using boost::json::value_from;
using testing::JSON;
using internal::buildPullProgressEvent;
using internal::isLayerComplete;
using internal::PullMessage;

TEST(PullTest, Reference) {
  struct Case {
    std::string image, tag, want;
  };
  // The tag is appended only when the image has neither tag nor digest. A colon counts as a tag
  // only after the last '/', so a registry port is never taken for one. An empty tag leaves the
  // name alone.
  for (const auto& c : std::vector<Case>{{"app", "1.0", "app:1.0"},
                                         {"app", "", "app"},
                                         {"app:latest", "1.0", "app:latest"},
                                         {"localhost:5000/app", "1.0", "localhost:5000/app:1.0"},
                                         {"127.0.0.1:5000/app", "v2", "127.0.0.1:5000/app:v2"},
                                         {"127.0.0.1:5000/app:v1", "v2", "127.0.0.1:5000/app:v1"},
                                         {"127.0.0.1:5000/ns/app", "v2", "127.0.0.1:5000/ns/app:v2"},
                                         {"app@sha256:abc", "v2", "app@sha256:abc"},
                                         {"127.0.0.1:5000/app@sha256:abc", "v2", "127.0.0.1:5000/app@sha256:abc"},
                                         {"localhost:5000/app", "", "localhost:5000/app"},
                                         {"library/app", "2", "library/app:2"}}) {
    EXPECT_EQ(pullReference(c.image, c.tag), c.want) << c.image << " " << c.tag;
  }
  struct Split {
    std::string ref, name, tag;
  };
  // A reference is split at '@' for a digest or at a colon after the last '/'. The digest itself
  // is returned as the tag, and with neither the tag is latest.
  for (const auto& c : std::vector<Split>{{"app:1.0", "app", "1.0"},
                                          {"app", "app", "latest"},
                                          {"localhost:5000/app", "localhost:5000/app", "latest"},
                                          {"localhost:5000/app:2", "localhost:5000/app", "2"},
                                          {"app@sha256:abc", "app", "sha256:abc"}}) {
    EXPECT_EQ(SplitReference(c.ref), std::make_pair(c.name, c.tag)) << c.ref;
  }
}

TEST(PullTest, LayerCompletion) {
  // Matching ignores case and surrounding spaces, so all four of these statuses count as done.
  for (std::string s : {"Pull complete", "Already exists", "download COMPLETE", "  Verifying Checksum  "}) {
    EXPECT_TRUE(isLayerComplete(s)) << s;
  }
  // Statuses for a layer still in progress, and the empty string, do not count as complete.
  for (std::string s : {"Extracting", "Downloading", "Waiting", "Pulling fs layer", ""}) {
    EXPECT_FALSE(isLayerComplete(s)) << s;
  }
}

// Parses a line the test expects to be valid, and records a failure naming that line otherwise.
PullMessage Msg(std::string_view line) {
  auto m = PullMessage::Parse(line);
  EXPECT_TRUE(m) << line;
  return *m;
}

// One message of a pull of tag "1.0".
PullProgressEvent Step(std::map<std::string, PullLayerProgress>& layers, std::string_view line) {
  // layers is passed by reference, so consecutive steps build up state the way one pull stream
  // does.
  return buildPullProgressEvent(layers, Msg(line), "1.0");
}

TEST(PullTest, ProgressArithmetic) {
  std::map<std::string, PullLayerProgress> layers;
  // A layer without totals raises TotalLayers but adds nothing to the byte sums. With nothing
  // complete, overall is 0.
  auto ev = Step(layers, R"({"status":"Pulling fs layer","progressDetail":{},"id":"a"})");
  EXPECT_EQ(ev.TotalLayers, 1);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 0);  // no totals, nothing complete
  // Progress is this layer's current over total, 25/100. Overall is the summed currents over the
  // summed totals, also 25/100.
  ev = Step(layers, R"({"status":"Downloading","progressDetail":{"current":25,"total":100},"id":"a"})");
  EXPECT_DOUBLE_EQ(ev.Progress, 25);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 25);
  // Layer b adds 50 of 300. Its own progress is 16.67, and overall is (25+50)/(100+300), or 18.75.
  ev = Step(layers, R"({"status":"Downloading","progressDetail":{"current":50,"total":300},"id":"b"})");
  EXPECT_NEAR(ev.Progress, 16.6667, 1e-3);
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 75.0 / 400 * 100);
  EXPECT_EQ(ev.TotalLayers, 2);
  // No detail: the layer keeps its numbers.
  ev = Step(layers, R"({"status":"Download complete","id":"a"})");
  EXPECT_EQ(layers["a"].Current, 25);
  EXPECT_EQ(layers["a"].Total, 100);
  EXPECT_TRUE(layers["a"].Complete);
  EXPECT_EQ(ev.CompletedLayers, 1);
  // The message had no detail, so this event's own Progress is 0 even though layer a still holds
  // 25/100.
  EXPECT_DOUBLE_EQ(ev.Progress, 0);
  // A later status clears the mark again.
  ev = Step(layers, R"({"status":"Extracting","progressDetail":{"current":10,"total":100},"id":"a"})");
  // Extracting is not a completing status, so the flag drops and CompletedLayers falls back to 0.
  EXPECT_FALSE(layers["a"].Complete);
  EXPECT_EQ(ev.CompletedLayers, 0);
  // An empty detail resets the layer's numbers.
  ev = Step(layers, R"({"status":"Pull complete","progressDetail":{},"id":"a"})");
  EXPECT_EQ(layers["a"].Current, 0);
  EXPECT_EQ(layers["a"].Total, 0);
  EXPECT_TRUE(layers["a"].Complete);
  // Layer a now adds 0 to both sums, so overall rests on b alone: 50/300.
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 50.0 / 300 * 100);
  // Messages without an id leave the map alone.
  auto before = layers;
  ev = Step(layers, R"({"status":"Digest: sha256:abc"})");
  // The event still reports the message, with an empty ID, and the layer counts keep their last
  // values.
  EXPECT_EQ(ev.ID, "");
  EXPECT_EQ(layers.size(), before.size());
  EXPECT_EQ(ev.TotalLayers, 2);
}

// Totals and currents near the ends of int64 (any number an Engine sends)
// are summed without overflow.
TEST(PullTest, HugeNumbersDoNotOverflow) {
  // Two totals of the int64 maximum would overflow if summed as int64.
  std::map<std::string, PullLayerProgress> layers;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Step(layers, R"({"status":"Downloading","progressDetail":{"current":1,"total":9223372036854775807},"id":"a"})");
  auto ev =
      Step(layers, R"({"status":"Downloading","progressDetail":{"current":1,"total":9223372036854775807},"id":"b"})");
  EXPECT_EQ(ev.TotalLayers, 2);
  // The expected 2/max shows that the summed total is held at the int64 maximum instead of
  // wrapping. The two currents sum to 2.
  EXPECT_DOUBLE_EQ(ev.OverallProgress, 2.0 / static_cast<double>(kMax) * 100);
  // Large negative currents are summed as well. The test only asks that the result stays a finite
  // number.
  ev = Step(layers,
            R"({"status":"Downloading","progressDetail":{"current":-9223372036854775807,"total":5},"id":"c"})");
  Step(layers, R"({"status":"Downloading","progressDetail":{"current":-9223372036854775807,"total":5},"id":"d"})");
  // Extracting without detail keeps d's stored numbers and recomputes overall over all four
  // layers.
  ev = Step(layers, R"({"status":"Extracting","id":"d"})");
  EXPECT_TRUE(std::isfinite(ev.OverallProgress));
}

// A message whose id equals the pulled tag, or that has no id, describes the image. It is reported
// with that id but never added as a layer.
TEST(PullTest, MessagesAboutTheImageAreNotLayers) {
  struct Case {
    std::string tag, line;
    bool layer;
  };
  std::vector<Case> cases = {
      {"latest", R"({"status":"Pulling from library/busybox","id":"latest"})", false},
      {"1.0", R"({"status":"Digest: sha256:abc","id":"1.0"})", false},
      {"1.0", R"({"status":"Status: Downloaded newer image for app:1.0","id":"1.0"})", false},
      {"sha256:abc", R"({"status":"Pulling from library/app","id":"sha256:abc"})", false},
      {"latest", R"({"status":"Status: Image is up to date for busybox:latest"})", false},
      {"latest", R"({"status":"Pulling fs layer","progressDetail":{},"id":"b"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::map<std::string, PullLayerProgress> layers;
    // One finished layer is seeded first, so CompletedLayers is 1 in every case.
    buildPullProgressEvent(layers, Msg(R"({"status":"Already exists","progressDetail":{},"id":"a"})"), c.tag);
    auto ev = buildPullProgressEvent(layers, Msg(c.line), c.tag);
    EXPECT_EQ(ev.ID, Msg(c.line).ID);
    EXPECT_EQ(ev.TotalLayers, c.layer ? 2 : 1);
    // The event's Layers mirrors the map, so its size always matches TotalLayers.
    EXPECT_EQ(static_cast<int64_t>(ev.Layers.size()), ev.TotalLayers);
    EXPECT_EQ(ev.CompletedLayers, 1);
    // Image messages leave overall at 100, with 1 of 1 layers complete. A real layer b halves it
    // to 50.
    EXPECT_DOUBLE_EQ(ev.OverallProgress, c.layer ? 50 : 100);
  }
}

// With no byte totals at all, overall falls back to complete layers over all layers. Here a and b
// are done and c waits, which gives 2/3 × 100, or 66.67.
TEST(PullTest, OverallIsTheShareOfCompleteLayersWithoutTotals) {
  std::map<std::string, PullLayerProgress> layers;
  Step(layers, R"({"status":"Already exists","progressDetail":{},"id":"a"})");
  Step(layers, R"({"status":"Waiting","id":"b"})");
  Step(layers, R"({"status":"Waiting","id":"c"})");
  auto ev = Step(layers, R"({"status":"Pull complete","id":"b"})");
  EXPECT_NEAR(ev.OverallProgress, 200.0 / 3, 1e-9);
  EXPECT_EQ(ev.CompletedLayers, 2);
  EXPECT_EQ(ev.TotalLayers, 3);
}

TEST(PullTest, EventJSONAndMessages) {
  std::map<std::string, PullLayerProgress> layers;
  auto ev = Step(layers, R"({"status":"Downloading","progressDetail":{"current":1,"total":4},"id":"l1","progress":"[=>  ]"})");
  // progress is a numeric percentage, 1/4 giving 25. The Engine's text progress bar is not copied.
  // Each layer entry carries its id, status, current, total and complete flag.
  EXPECT_EQ(JSON(value_from(ev)),
            R"({"id":"l1","status":"Downloading","progress":25,"overallProgress":25,"completedLayers":0,)"
            R"("totalLayers":1,"layers":{"l1":{"id":"l1","status":"Downloading","current":1,"total":4,"complete":false}}})");
  // An error message sets HasErrorDetail and takes its text from errorDetail.message.
  auto err = Msg(R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})");
  EXPECT_TRUE(err.HasErrorDetail);
  EXPECT_EQ(err.ErrorDetailMessage, "manifest unknown");
  // Parse rejects text that is not JSON.
  EXPECT_FALSE(PullMessage::Parse("not json"));
  // Parse also rejects JSON that is valid but not an object.
  EXPECT_FALSE(PullMessage::Parse(R"("a string")"));
  // A null progressDetail counts as absent. An empty object, by contrast, resets the layer's
  // numbers.
  EXPECT_FALSE(Msg(R"({"status":"x","progressDetail":null})").HasDetail);
}

}  // namespace
}  // namespace bk::docker
