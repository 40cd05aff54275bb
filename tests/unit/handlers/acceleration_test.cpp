// The accelerator's own error body.
#include "handlers/acceleration.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace bk::handlers {
namespace {

using bk::testing::MakeRequest;
using bk::testing::Recorder;

// Each case feeds an APIError to writeAccelerationError and compares the recorded status and JSON
// body; the last check feeds a plain Error instead.
TEST(WriteAccelerationError, Bodies) {
  acceleration::AcceleratorState data;
  data.Supported = true;
  // Only these two fields are set, so the "full" body shows every other state field at its
  // default: false, 0 or an empty string.
  data.ProxyPort = 5443;
  struct Case {
    std::string name;
    acceleration::APIError err;
    int status;
    std::string body;
  };
  // Empty details and an empty data optional leave those keys out of the body entirely; a status
  // of 0 falls back to 400, as the "no status" case shows.
  std::vector<Case> cases = {
      {"full", {409, "docker_mirror_missing", "not configured", "reload dockerd", data}, 409,
       R"({"code":"docker_mirror_missing","message":"not configured","details":"reload dockerd","data":)"
       R"({"supported":true,"installed":false,"enabled":false,"running":false,"ready":false,"active":false,)"
       R"("proxyPort":5443,"adminPort":0,"mirrorUrl":"","adminUrl":"","dockerMirrorConfigured":false}})"},
      {"no details, no data", {501, "unsupported_platform", "not here", "", std::nullopt}, 501,
       R"({"code":"unsupported_platform","message":"not here"})"},
      {"no status", {0, "x", "m", "", std::nullopt}, 400, R"({"code":"x","message":"m"})"},
  };
  for (const auto& c : cases) {
    // Tags any failed expectation with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    auto req = MakeRequest("POST", "/api/acceleration/enable");
    Recorder rec;
    // The exchange ties the request to the recorder, so whatever writeAccelerationError writes
    // lands in rec.
    http::Exchange x(req, rec);
    writeAccelerationError(x, c.err);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
  }

  auto req = MakeRequest("POST", "/api/acceleration/enable");
  Recorder rec;
  http::Exchange x(req, rec);
  // An error that is not an APIError becomes a 500 with the fixed code acceleration_error and the
  // error's text as the message.
  writeAccelerationError(x, Error("boom"));
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, R"({"code":"acceleration_error","message":"boom"})");
}

}  // namespace
}  // namespace bk::handlers
