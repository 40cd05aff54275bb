/*
 * Turns one Engine statistics document into a ContainerStats and sums such samples into a
 * DockerStats, with JSON conversions for all three records. mapContainerStats reads each section
 * through Sub, so a missing section yields zeros rather than a failure. CPUPercent and MemoryInUse
 * derive the figures that need several fields. buildDockerStats adds the samples into the summary
 * and keeps them as its container list.
 */
#include "services/docker/stats.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "services/docker/fields.h"

namespace bk::docker {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// A missing section gives a function-static empty object, so chained lookups need no null checks
// and the reference never dangles.
const object& Sub(const object& o, std::string_view key) {
  static const object kEmpty;
  const object* r = json::GetObject(o, key);
  return r ? *r : kEmpty;
}

double CPUPercent(const object& doc) {
  const object& cpu = Sub(doc, "cpu_stats");
  const object& precpu = Sub(doc, "precpu_stats");
  const object& usage = Sub(cpu, "cpu_usage");
  const object& preusage = Sub(precpu, "cpu_usage");
  // The CPU count is online_cpus, else the length of percpu_usage, else 1.
  uint64_t cpus = json::GetUint(cpu, "online_cpus");
  if (cpus == 0) {
    if (const array* per = json::GetArray(usage, "percpu_usage")) cpus = per->size();
  }
  if (cpus == 0) cpus = 1;
  // Without a previous reading (a one-shot sample) the figures cover the
  // container's whole life, which is no share of the present.
  if (json::GetUint(precpu, "system_cpu_usage") == 0) return 0;
  double cpu_delta = static_cast<double>(json::GetUint(usage, "total_usage")) -
                     static_cast<double>(json::GetUint(preusage, "total_usage"));
  double sys_delta = static_cast<double>(json::GetUint(cpu, "system_cpu_usage")) -
                     static_cast<double>(json::GetUint(precpu, "system_cpu_usage"));
  // Example: cpu_delta 2e8 and sys_delta 4e9 on 4 CPUs give 2e8/4e9*4*100 = 20. A zero or negative
  // delta, such as after a counter reset, gives 0.
  if (cpu_delta > 0 && sys_delta > 0) return cpu_delta / sys_delta * static_cast<double>(cpus) * 100.0;
  return 0;
}

// Memory in use: the usage without the inactive page cache ("inactive_file"
// under cgroup v2, "cache" under v1) when the entry is smaller than it.
uint64_t MemoryInUse(const object& mem) {
  const object& mstats = Sub(mem, "stats");
  uint64_t used = json::GetUint(mem, "usage");
  // Tells a missing key from a present zero, so a present "inactive_file" of 0 still wins and
  // "cache" is not consulted.
  auto entry = [&](std::string_view key) -> std::optional<uint64_t> {
    if (mstats.find(key) == mstats.end()) return std::nullopt;
    return json::GetUint(mstats, key);
  };
  // Example: usage 100 MiB with inactive_file 30 MiB gives 70 MiB. An entry at or above usage
  // falls through to the next rule, and finally to the raw usage.
  if (auto inactive = entry("inactive_file"); inactive && *inactive < used) return used - *inactive;
  if (auto cache = entry("cache"); cache && *cache < used) return used - *cache;
  return used;
}

}  // namespace

// ---- JSON ----

void tag_invoke(boost::json::value_from_tag, value& jv, const ContainerStats& v) {
  object o;
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["cpuPercent"] = v.CPUPercent;
  o["memoryUsage"] = v.MemoryUsage;
  o["memoryLimit"] = v.MemoryLimit;
  o["memoryPercent"] = v.MemoryPercent;
  o["networkRx"] = v.NetworkRx;
  o["networkTx"] = v.NetworkTx;
  o["blockRead"] = v.BlockRead;
  o["blockWrite"] = v.BlockWrite;
  o["timestamp"] = v.Timestamp;
  // The key is left out entirely when there is no error.
  if (!v.Error.empty()) o["error"] = v.Error;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const StatsSummary& v) {
  object o;
  o["totalCPU"] = v.TotalCPU;
  o["totalMemoryUsage"] = v.TotalMemoryUsage;
  o["totalMemoryLimit"] = v.TotalMemoryLimit;
  o["totalNetworkRx"] = v.TotalNetworkRx;
  o["totalNetworkTx"] = v.TotalNetworkTx;
  o["totalBlockRead"] = v.TotalBlockRead;
  o["totalBlockWrite"] = v.TotalBlockWrite;
  o["containerCount"] = v.ContainerCount;
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, value& jv, const DockerStats& v) {
  object o;
  o["containers"] = boost::json::value_from(v.Containers);
  o["summary"] = boost::json::value_from(v.Summary);
  o["timestamp"] = v.Timestamp;
  jv = std::move(o);
}

// ---- mapping ----

ContainerStats mapContainerStats(const object& doc, int64_t now_unix) {
  ContainerStats s;
  s.CPUPercent = CPUPercent(doc);

  const object& mem = Sub(doc, "memory_stats");
  s.MemoryUsage = MemoryInUse(mem);
  s.MemoryLimit = json::GetUint(mem, "limit");
  // A zero limit leaves MemoryPercent at 0 instead of dividing by zero.
  if (s.MemoryLimit > 0) {
    s.MemoryPercent = static_cast<double>(s.MemoryUsage) / static_cast<double>(s.MemoryLimit) * 100.0;
  }

  if (const object* nets = json::GetObject(doc, "networks")) {
    for (const auto& kv : *nets) {
      // Non-object interface entries are skipped; all other interfaces are summed.
      if (!kv.value().is_object()) continue;
      s.NetworkRx += json::GetUint(kv.value().get_object(), "rx_bytes");
      s.NetworkTx += json::GetUint(kv.value().get_object(), "tx_bytes");
    }
  }

  // Bytes per device and operation; the "Total", "Sync" and "Async" rows
  // of cgroup v1 repeat the read and write ones.
  if (const array* io = json::GetArray(Sub(doc, "blkio_stats"), "io_service_bytes_recursive")) {
    for (const auto& e : *io) {
      if (!e.is_object()) continue;
      std::string op = json::GetString(e.get_object(), "op");
      uint64_t bytes = json::GetUint(e.get_object(), "value");
      // Matching ignores case; other operations are ignored.
      if (str::EqualFold(op, "read")) s.BlockRead += bytes;
      else if (str::EqualFold(op, "write")) s.BlockWrite += bytes;
    }
  }

  std::string read = json::GetString(doc, "read");
  auto t = timefmt::ParseRFC3339(read);
  // An empty time, the zero time or an unparsable string falls back to now_unix.
  if (read.empty() || read.starts_with("0001-01-01T00:00:00") || !t) {
    s.Timestamp = timefmt::FormatRFC3339UTC(now_unix);
  } else {
    s.Timestamp = timefmt::FormatRFC3339UTC(*t);
  }
  s.ID = json::GetString(doc, "id");
  s.Name = WithoutLeadingSlash(json::GetString(doc, "name"));
  return s;
}

// Samples are taken by value so they can be moved into Containers once summed.
DockerStats buildDockerStats(std::vector<ContainerStats> samples, int64_t now_ms) {
  DockerStats d;
  for (const auto& s : samples) {
    // CPU shares add up, so four busy containers can give 400.
    d.Summary.TotalCPU += s.CPUPercent;
    d.Summary.TotalMemoryUsage += s.MemoryUsage;
    d.Summary.TotalMemoryLimit += s.MemoryLimit;
    d.Summary.TotalNetworkRx += s.NetworkRx;
    d.Summary.TotalNetworkTx += s.NetworkTx;
    d.Summary.TotalBlockRead += s.BlockRead;
    d.Summary.TotalBlockWrite += s.BlockWrite;
  }
  // Counts every sample passed in, including records that carry only an error.
  d.Summary.ContainerCount = static_cast<int64_t>(samples.size());
  d.Containers = std::move(samples);
  d.Timestamp = now_ms;
  return d;
}

}  // namespace bk::docker
