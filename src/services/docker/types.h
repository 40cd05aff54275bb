// The engine service's own records, which the front end reads, and the pure
// functions that build them from the Engine's documents. Each record writes
// its own JSON (keys in field order; "omitted when empty" as noted).
//
// Maps that the Engine may send as null are optional: nothing is written as
// null, an empty map as {}. Lists likewise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/lines.h"

namespace bk::docker {

using StringMap = std::map<std::string, std::string>;
using OptStringMap = std::optional<StringMap>;
using OptStringList = std::optional<std::vector<std::string>>;

// ---- containers ----

struct PortMapping {
  std::string IP;  // omitted when empty
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;  // omitted when 0
  std::string Type;
  boost::json::value ToJSON() const;
};

struct MountInfo {
  std::string Type, Source, Destination, Mode;
  bool RW = false;
  boost::json::value ToJSON() const;
};

struct Container {
  std::string ID, Name, Image, ImageID, Status, State;
  int64_t Created = 0;
  std::vector<PortMapping> Ports;
  std::vector<std::string> Networks;
  std::vector<MountInfo> Mounts;
  OptStringMap Labels;
  boost::json::value ToJSON() const;
};

struct ContainerStateDetail {
  std::string Status;
  bool Running = false, Paused = false, Restarting = false;
  int64_t Pid = 0;
  std::string StartedAt, FinishedAt;
  boost::json::value ToJSON() const;
};

struct ContainerConfigDetail {
  OptStringList Env, Cmd, Entrypoint;
  std::string WorkingDir;
  boost::json::value ToJSON() const;
};

struct ContainerHostConfigDetail {
  std::string RestartPolicy;
  bool Privileged = false;
  int64_t Memory = 0, CPUShares = 0;
  std::string NetworkMode;
  boost::json::value ToJSON() const;
};

struct ContainerNetwork {
  std::string IPAddress, Gateway, MacAddress, NetworkID;
  boost::json::value ToJSON() const;
};

struct ContainerDetail {
  std::string ID, Name, Image, ImageID, Created;
  ContainerStateDetail State;
  ContainerConfigDetail Config;
  ContainerHostConfigDetail HostConfig;
  std::vector<PortMapping> Ports;
  std::vector<MountInfo> Mounts;
  std::map<std::string, ContainerNetwork> Networks;
  OptStringMap Labels = StringMap{};
  boost::json::value ToJSON() const;
};

struct VolumeMount {
  std::string HostPath, ContainerPath, Mode;
};

struct CreateContainerRequest {
  std::string Name, Image;
  std::vector<PortMapping> Ports;
  OptStringList Env;
  std::vector<VolumeMount> Volumes;
  std::string NetworkMode, RestartPolicy;
  OptStringList Command, Entrypoint;
  std::string WorkingDir;
  bool Privileged = false;
  int64_t Memory = 0, CPUShares = 0;
  OptStringMap Labels;
  // Decodes a request body; unknown keys are ignored, a value of the wrong
  // type (a port outside 0..65535 included) is an error.
  static Result<CreateContainerRequest> FromJSON(const boost::json::object& o);
};

// The Engine's state text lower-cased; "unknown" when blank.
std::string normalizeContainerStatus(std::string_view state);
// A container list entry of the Engine.
Container mapContainer(const boost::json::object& summary);
// The Engine's inspect document.
ContainerDetail mapContainerDetail(const boost::json::object& doc);
// The Engine's port map ("80/tcp" -> bindings) flattened.
std::vector<PortMapping> mapNATPorts(const boost::json::object& ports);
// The Engine create body: configuration with "HostConfig" inside.
boost::json::object buildCreateBody(const CreateContainerRequest& req);

// ---- logs and stats ----

struct LogStreamEvent {
  std::string Line, Stream, Timestamp;  // Timestamp omitted when empty
  boost::json::value ToJSON() const;
};

// Splits one output stream into lines for the log event stream. Owned and
// used by one thread.
class logLineWriter {
 public:
  using Callback = std::function<void(const LogStreamEvent&)>;
  using Clock = std::function<int64_t()>;  // Unix seconds
  logLineWriter(std::string stream, Callback cb, Clock now = {});
  // Every line feed sends a line; other bytes are buffered, at most
  // kMaxLogLine of them: a longer line goes out in pieces of that size.
  // Takes all of data.
  void Write(std::string_view data);
  // Sends the buffered text as a line.
  void Flush();

  static constexpr size_t kMaxLogLine = 64 * 1024;

 private:
  // Trailing carriage returns removed; nothing for an empty line.
  void Send(std::string_view line);

  std::string stream_;
  Callback cb_;
  Clock now_;
  lines::Splitter lines_{kMaxLogLine, lines::Overlong::kCut};
};

struct ContainerStats {
  std::string ID, Name;
  double CPUPercent = 0;
  uint64_t MemoryUsage = 0, MemoryLimit = 0;
  double MemoryPercent = 0;
  uint64_t NetworkRx = 0, NetworkTx = 0;
  std::string Timestamp;
  boost::json::value ToJSON() const;
};

struct StatsSummary {
  double TotalCPU = 0;
  uint64_t TotalMemoryUsage = 0, TotalMemoryLimit = 0, TotalNetworkRx = 0, TotalNetworkTx = 0;
  int64_t ContainerCount = 0;
  boost::json::value ToJSON() const;
};

struct DockerStats {
  std::vector<ContainerStats> Containers;
  StatsSummary Summary;
  int64_t Timestamp = 0;  // Unix milliseconds
  boost::json::value ToJSON() const;
};

// One Engine statistics document; now_unix is used when it carries no time.
ContainerStats mapContainerStats(const boost::json::object& doc, int64_t now_unix);
// Totals over the samples; now_ms is the Unix time in milliseconds.
DockerStats buildDockerStats(std::vector<ContainerStats> samples, int64_t now_ms);

// ---- images ----

struct Image {
  std::string ID;
  OptStringList RepoTags, RepoDigests;
  int64_t Created = 0, Size = 0, VirtualSize = 0;
  OptStringMap Labels;
  int64_t Containers = 0;
  boost::json::value ToJSON() const;
};

struct ImageDetail {
  std::string ID;
  OptStringList RepoTags, RepoDigests;
  std::string Created, Author, DockerVersion, Architecture, Variant, OS, OSVersion;
  int64_t Size = 0, VirtualSize = 0;
  StringMap Labels;
  std::vector<std::string> Env, Cmd, Entrypoint;
  std::string WorkingDir;
  std::vector<std::string> ExposedPorts, Volumes, RootFSLayers;
  std::string GraphDriver;
  boost::json::value ToJSON() const;
};

Image mapImage(const boost::json::object& summary);
ImageDetail mapImageDetail(const boost::json::object& doc);

struct PullLayerProgress {
  std::string ID, Status;
  int64_t Current = 0, Total = 0;
  bool Complete = false;
  boost::json::value ToJSON() const;
};

struct PullProgressEvent {
  std::string ID, Image, Status;  // Image omitted when empty
  double Progress = 0, OverallProgress = 0;
  int64_t CompletedLayers = 0, TotalLayers = 0;
  std::map<std::string, PullLayerProgress> Layers;
  std::string Error;  // omitted when empty
  boost::json::value ToJSON() const;
};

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

// The reference pulled for image and tag: the tag is added only when the
// image holds no ':' at all.
std::string pullReference(const std::string& image, const std::string& tag);
// The status marks a finished layer.
bool isLayerComplete(std::string_view status);
// Updates the pull's layer map with one message and builds its event.
PullProgressEvent buildPullProgressEvent(std::map<std::string, PullLayerProgress>& layers,
                                         const PullMessage& msg);

// ---- networks, volumes, prune ----

struct IPAMSubnet {
  std::string Subnet, Gateway, IPRange;  // each omitted when empty
  boost::json::value ToJSON() const;
};

struct IPAMConfig {
  std::string Driver;
  std::vector<IPAMSubnet> Config;
  boost::json::value ToJSON() const;
};

struct NetworkEndpoint {
  std::string Name, IPv4Address, IPv6Address;
  boost::json::value ToJSON() const;
};

struct Network {
  std::string ID, Name, Driver, Scope;
  bool Internal = false, Attachable = false;
  IPAMConfig IPAM;
  std::map<std::string, NetworkEndpoint> Containers;
  std::string Created;
  OptStringMap Labels, Options;
  boost::json::value ToJSON() const;
};

struct CreateNetworkRequest {
  std::string Name, Driver, Subnet, Gateway, IPRange;
  bool EnableIPv6 = false, Internal = false, Attachable = false;
  OptStringMap Labels, Options;
  static Result<CreateNetworkRequest> FromJSON(const boost::json::object& o);
};

struct Volume {
  std::string Name, Driver, Mountpoint, Created;
  OptStringMap Labels, Options;
  std::string Scope;
  OptStringList UsedBy;
  boost::json::value ToJSON() const;
};

struct CreateVolumeRequest {
  std::string Name, Driver;
  OptStringMap Labels, Options;
  static Result<CreateVolumeRequest> FromJSON(const boost::json::object& o);
};

struct PruneResult {
  int64_t ContainersDeleted = 0, ImagesDeleted = 0, NetworksDeleted = 0, VolumesDeleted = 0;
  int64_t SpaceReclaimed = 0;
  boost::json::value ToJSON() const;
};

Network mapNetwork(const boost::json::object& doc);
// The Engine's network create body.
boost::json::object buildNetworkCreateBody(const CreateNetworkRequest& req);
// Container names per volume name, from the Engine's container list.
std::map<std::string, std::vector<std::string>> volumeUsageByContainer(const boost::json::array& containers);
Volume mapVolume(const boost::json::object& doc, const std::map<std::string, std::vector<std::string>>& usage);
// The Engine's volume record under its own key names.
boost::json::object engineVolumeRecord(const boost::json::object& doc);

// ---- shared helpers ----

// An RFC 3339 time text cut to whole seconds in its own offset ("Z" for
// UTC); Go's zero time for a text that is not such a time.
std::string formatTimeSeconds(std::string_view rfc3339);

}  // namespace bk::docker
