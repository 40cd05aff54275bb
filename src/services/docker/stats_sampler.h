// The figures of every running container, kept while anyone watches: one
// thread holds one streamed statistics answer of the Engine per running
// container (the Engine sends a reading about every second) and the
// Engine's event stream, which tells it of containers that start and stop,
// all waited on in one poll(). Of each container it keeps the latest two
// readings. Thirty seconds after the last watcher asked, it closes every
// connection and its thread ends; the next watcher starts it again.
//
// Bounds: at most kMaxStreams streams at once (fewer when the descriptor
// limit is low); a container beyond them gets a record saying so. Each
// watched container costs a connection and a few KiB of buffers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "services/docker/containers.h"
#include "services/docker/stats.h"

namespace bk::docker {

class StatsSampler {
 public:
  static constexpr size_t kMaxStreams = 512;
  static constexpr auto kIdleAfter = std::chrono::seconds(30);

  StatsSampler();  // no thread until the first watcher
  ~StatsSampler();  // closes everything and joins the thread
  StatsSampler(const StatsSampler&) = delete;
  StatsSampler& operator=(const StatsSampler&) = delete;

  // The figures of the running containers `running` (as the Engine's list
  // gave them), in that order: each one's latest reading, or a record with
  // "error" saying why there is none. The first call after a start waits
  // until each container has two readings (so that the CPU share covers
  // the last second), its failure, or a few seconds passed.
  Result<DockerStats> All(const ContextPtr& ctx, const std::vector<Container>& running);

  // One running container's latest reading by ID, unique ID prefix or name;
  // nothing when the sampler does not know it as running.
  Result<std::optional<ContainerStats>> One(const ContextPtr& ctx, const std::string& ref);

  // How many containers have a stream now (for tests and benchmarks).
  size_t Streams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace bk::docker
