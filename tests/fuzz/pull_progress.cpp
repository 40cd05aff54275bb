// The Engine's pull progress: JSON lines of any shape, read in pieces, each
// turned into the progress event the client receives.
// fuzz-libs: bk_docker
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "fuzz_support.h"
#include "services/docker/pull.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  bk::fuzz::PieceReader reader(in, data[0]);
  std::map<std::string, bk::docker::PullLayerProgress> layers;
  auto check = [](const bk::docker::PullProgressEvent& ev) {
    // Percentages are not clamped (an Engine may count past its total), but
    // they are numbers.
    for (double p : {ev.Progress, ev.OverallProgress})
      if (!std::isfinite(p)) __builtin_trap();
    if (ev.CompletedLayers < 0 || ev.CompletedLayers > ev.TotalLayers) __builtin_trap();
    (void)boost::json::serialize(boost::json::value_from(ev));
  };
  (void)bk::docker::ReadPullProgress(reader, "latest", layers,
                                     [&](std::string_view, const bk::docker::PullProgressEvent& ev) { check(ev); });
  check(bk::docker::PullCompleteEvent("busybox:latest", layers));
  // The reference forms the same bytes may name.
  std::string text(in.substr(0, 256));
  (void)bk::docker::pullReference(text, "latest");
  (void)bk::docker::SplitReference(text);
  return 0;
}
