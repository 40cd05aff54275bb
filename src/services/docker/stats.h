// Resource figures of containers: one container's sample mapped from the
// Engine's statistics document (CPU, memory, network and block I/O), and the
// totals over all running containers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace bk::docker {

// One container's sample; no field omitted.
struct ContainerStats {
  std::string ID;                          // "id"
  std::string Name;                        // "name", without a leading "/"
  double CPUPercent = 0;                   // "cpuPercent": 100 for each fully busy CPU
  uint64_t MemoryUsage = 0;                // "memoryUsage": bytes in use, page cache removed
  uint64_t MemoryLimit = 0;                // "memoryLimit"
  double MemoryPercent = 0;                // "memoryPercent": usage in percent of the limit
  uint64_t NetworkRx = 0, NetworkTx = 0;   // "networkRx", "networkTx": bytes, all interfaces
  uint64_t BlockRead = 0, BlockWrite = 0;  // "blockRead", "blockWrite": bytes since the start
  std::string Timestamp;                   // "timestamp": sample time, UTC, to the second
  std::string Error;                       // "error", only when there is no sample: why
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ContainerStats& v);

struct StatsSummary {
  double TotalCPU = 0;                                  // "totalCPU" (may exceed 100)
  uint64_t TotalMemoryUsage = 0, TotalMemoryLimit = 0;  // "totalMemoryUsage", "totalMemoryLimit"
  uint64_t TotalNetworkRx = 0, TotalNetworkTx = 0;      // "totalNetworkRx", "totalNetworkTx"
  uint64_t TotalBlockRead = 0, TotalBlockWrite = 0;     // "totalBlockRead", "totalBlockWrite"
  int64_t ContainerCount = 0;                           // "containerCount"
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const StatsSummary& v);

struct DockerStats {
  std::vector<ContainerStats> Containers;  // "containers", [] when none
  StatsSummary Summary;                    // "summary"
  int64_t Timestamp = 0;                   // "timestamp": Unix milliseconds of the totals
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const DockerStats& v);

// One Engine statistics document; now_unix is used when it carries no time.
// The CPU share is measured against the previous reading the Engine puts in
// "precpu_stats" (a sample that is not one-shot); without one it is 0.
ContainerStats mapContainerStats(const boost::json::object& doc, int64_t now_unix);
// Totals over the samples; now_ms is the Unix time in milliseconds.
DockerStats buildDockerStats(std::vector<ContainerStats> samples, int64_t now_ms);

}  // namespace bk::docker
