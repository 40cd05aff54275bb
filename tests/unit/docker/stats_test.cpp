// The arithmetic of statistics: memory, CPU, network, block I/O and totals.
#include "services/docker/stats.h"

#include <gtest/gtest.h>

#include <boost/json/value_from.hpp>

#include "docker/record_json.h"

namespace bk::docker {
namespace {

using boost::json::value_from;
using testing::Doc;
using testing::JSON;

constexpr uint64_t kMiB = 1024 * 1024;

// Builds a stats document whose memory usage is always 100 MiB, so each case below varies only the
// limit and the inner "stats" object that decides what is subtracted from that usage.
std::string MemoryDoc(std::string_view stats, uint64_t limit) {
  return R"({"memory_stats":{"usage":)" + std::to_string(100 * kMiB) + R"(,"limit":)" + std::to_string(limit) +
         R"(,"stats":)" + std::string(stats) + "}}";
}

// Expected usage is 100 MiB minus inactive_file when it fits, else minus cache, else unchanged:
// 100−30 = 70 MiB, which is 35% of 200 MiB. An inactive_file of 120 MiB exceeds the usage, so
// cache is used instead: 100−50 = 50 MiB. A zero limit gives 0% rather than a division by zero.
TEST(StatsTest, MemoryArithmetic) {
  struct Case {
    std::string name, stats;
    uint64_t limit, want;
    double percent;
  };
  std::string i30 = std::to_string(30 * kMiB), c50 = std::to_string(50 * kMiB), i120 = std::to_string(120 * kMiB);
  std::vector<Case> cases = {
      {"inactive_file first", R"({"inactive_file":)" + i30 + R"(,"cache":)" + c50 + "}", 200 * kMiB, 70 * kMiB, 35},
      {"cache without inactive_file", R"({"cache":)" + c50 + "}", 200 * kMiB, 50 * kMiB, 25},
      {"inactive_file too large falls back to cache", R"({"inactive_file":)" + i120 + R"(,"cache":)" + c50 + "}",
       200 * kMiB, 50 * kMiB, 25},
      {"neither", "{}", 400 * kMiB, 100 * kMiB, 25},
      {"zero limit", "{}", 0, 100 * kMiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the fallback time in epoch seconds, used when "read" is missing or
    // zero, as the Timestamp checks in the next test show.
    auto s = mapContainerStats(Doc(MemoryDoc(c.stats, c.limit)), 0);
    EXPECT_EQ(s.MemoryUsage, c.want);
    EXPECT_EQ(s.MemoryLimit, c.limit);
    EXPECT_DOUBLE_EQ(s.MemoryPercent, c.percent);
  }
}

// Expected percent is (total_usage delta ÷ system_cpu_usage delta) × CPU count × 100. For the
// first case that is 200/1000 × 2 × 100 = 40. The count comes from online_cpus, else from the
// length of percpu_usage (4, giving 80), else 1 (giving 20). A zero or negative delta yields 0.
TEST(StatsTest, CPUNetworkAndTime) {
  struct Case {
    std::string name, cpu, precpu;
    double want;
  };
  std::vector<Case> cases = {
      {"online cpus", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":2000,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 40},
      {"per-cpu entries count", R"({"cpu_usage":{"total_usage":300,"percpu_usage":[1,2,3,4]},"system_cpu_usage":2000})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 80},
      {"no count at all uses one", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":2000})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 20},
      {"equal totals", R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":2000,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 0},
      {"system went back", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":500,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":100},"system_cpu_usage":1000})", 0},
      // A one-shot sample: the figures since the start are no share of now.
      {"no previous sample", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":2000,"online_cpus":2})",
       R"({"cpu_usage":{"total_usage":0},"system_cpu_usage":0})", 0},
      {"previous sample absent", R"({"cpu_usage":{"total_usage":300},"system_cpu_usage":2000,"online_cpus":2})",
       "{}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = mapContainerStats(Doc(R"({"cpu_stats":)" + c.cpu + R"(,"precpu_stats":)" + c.precpu + "}"), 0);
    EXPECT_DOUBLE_EQ(s.CPUPercent, c.want);
  }

  // The leading slash of the name is dropped, rx and tx are summed over every interface (10+5 and
  // 1+2), and "read" is shifted to UTC with its fraction cut: 07:08:09 at +02:00 becomes
  // 05:08:09Z.
  auto s = mapContainerStats(Doc(R"({"id":"c1","name":"/web","read":"2024-05-06T07:08:09.987654321+02:00",
      "networks":{"eth0":{"rx_bytes":10,"tx_bytes":1},"eth1":{"rx_bytes":5,"tx_bytes":2}}})"),
                             0);
  EXPECT_EQ(s.ID, "c1");
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.NetworkRx, 15u);
  EXPECT_EQ(s.NetworkTx, 3u);
  EXPECT_EQ(s.Timestamp, "2024-05-06T05:08:09Z");
  // The zero time counts as absent, so the fallback of 60 seconds appears as one minute past the
  // epoch.
  EXPECT_EQ(mapContainerStats(Doc(R"({"read":"0001-01-01T00:00:00Z"})"), 60).Timestamp, "1970-01-01T00:01:00Z");
  EXPECT_EQ(mapContainerStats(Doc("{}"), 60).Timestamp, "1970-01-01T00:01:00Z");
  // Memory and block fields are 0 because the document has none of them; the key order here is the
  // serialized order.
  EXPECT_EQ(JSON(value_from(s)),
            R"({"id":"c1","name":"web","cpuPercent":0,"memoryUsage":0,"memoryLimit":0,"memoryPercent":0,)"
            R"("networkRx":15,"networkTx":3,"blockRead":0,"blockWrite":0,"timestamp":"2024-05-06T05:08:09Z"})");
}

// Only rows whose op is read or write, in either letter case, are summed; Sync, Async, Discard and
// Total rows are skipped. Rows from several devices add up: 4096+1 = 4097 read and 512+2 = 514
// written.
TEST(StatsTest, BlockIO) {
  struct Case {
    std::string name, blkio;
    uint64_t read, write;
  };
  std::vector<Case> cases = {
      {"absent", "{}", 0, 0},
      {"null list (cgroup v2 without I/O)", R"({"io_service_bytes_recursive":null})", 0, 0},
      {"cgroup v1 rows, totals and sync rows left out",
       R"({"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read","value":100},)"
       R"({"major":8,"minor":0,"op":"Write","value":20},{"major":8,"minor":0,"op":"Sync","value":120},)"
       R"({"major":8,"minor":0,"op":"Async","value":0},{"major":8,"minor":0,"op":"Discard","value":7},)"
       R"({"major":8,"minor":0,"op":"Total","value":120}]})",
       100, 20},
      {"cgroup v2 rows of two devices",
       R"({"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"read","value":4096},)"
       R"({"major":8,"minor":0,"op":"write","value":512},{"major":254,"minor":0,"op":"read","value":1},)"
       R"({"major":254,"minor":0,"op":"write","value":2}]})",
       4097, 514},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = mapContainerStats(Doc(R"({"blkio_stats":)" + c.blkio + "}"), 0);
    EXPECT_EQ(s.BlockRead, c.read);
    EXPECT_EQ(s.BlockWrite, c.write);
  }
}

TEST(StatsTest, Totals) {
  // With no containers every total is zero, the list is empty rather than null, and the timestamp
  // argument is passed through unchanged.
  auto none = buildDockerStats({}, 1234);
  EXPECT_EQ(JSON(value_from(none)),
            R"({"containers":[],"summary":{"totalCPU":0,"totalMemoryUsage":0,"totalMemoryLimit":0,)"
            R"("totalNetworkRx":0,"totalNetworkTx":0,"totalBlockRead":0,"totalBlockWrite":0,"containerCount":0},)"
            R"("timestamp":1234})");
  ContainerStats a, b;
  a.CPUPercent = 80.5;
  a.MemoryUsage = 10;
  a.MemoryLimit = 100;
  a.NetworkRx = 1;
  a.NetworkTx = 2;
  a.BlockRead = 1000;
  a.BlockWrite = 10;
  b.CPUPercent = 70;
  b.MemoryUsage = 5;
  b.MemoryLimit = 50;
  b.NetworkRx = 3;
  b.NetworkTx = 4;
  b.BlockRead = 24;
  b.BlockWrite = 5;
  // Each summary field is the plain sum of the matching per-container field, for example block
  // reads 1000+24 = 1024, and containerCount is the number of records.
  auto two = buildDockerStats({a, b}, 5);
  EXPECT_DOUBLE_EQ(two.Summary.TotalCPU, 150.5);  // may exceed 100
  EXPECT_EQ(two.Summary.TotalMemoryUsage, 15u);
  EXPECT_EQ(two.Summary.TotalMemoryLimit, 150u);
  EXPECT_EQ(two.Summary.TotalNetworkRx, 4u);
  EXPECT_EQ(two.Summary.TotalNetworkTx, 6u);
  EXPECT_EQ(two.Summary.TotalBlockRead, 1024u);
  EXPECT_EQ(two.Summary.TotalBlockWrite, 15u);
  EXPECT_EQ(two.Summary.ContainerCount, 2);
}

}  // namespace
}  // namespace bk::docker
