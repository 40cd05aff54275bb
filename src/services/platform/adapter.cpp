#include "services/platform/adapter.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "common/strings.h"
#include "services/platform/noop.h"
#include "services/platform/openwrt.h"
#include "services/platform/systemd.h"

namespace bk::platform {

// ---- records ----

boost::json::value Status::ToJSON() const {
  boost::json::object o;
  o["running"] = Running;
  o["enabled"] = Enabled;
  o["adapter"] = Adapter;
  o["available"] = Available;
  json::PutOmitEmpty(o, "message", Message);
  return o;
}

boost::json::value MirrorConfig::ToJSON() const {
  boost::json::object o;
  o["mirrors"] = json::StringList(Mirrors);
  o["insecureRegistries"] = json::StringList(InsecureRegistries);
  o["supported"] = Supported;
  json::PutOmitEmpty(o, "path", Path);
  json::PutOmitEmpty(o, "message", Message);
  return o;
}

boost::json::value Settings::ToJSON() const {
  boost::json::object o;
  o["dataRoot"] = DataRoot;
  o["autoStart"] = AutoStart;
  o["supported"] = Supported;
  json::PutOmitEmpty(o, "message", Message);
  return o;
}

boost::json::value StorageCandidate::ToJSON() const {
  boost::json::object o;
  o["mountPoint"] = MountPoint;
  o["source"] = Source;
  o["filesystem"] = Filesystem;
  o["sizeBytes"] = SizeBytes;
  o["availableBytes"] = AvailableBytes;
  o["suggestedPath"] = SuggestedPath;
  o["eligible"] = Eligible;
  o["recommended"] = Recommended;
  if (!Reasons.empty()) o["reasons"] = json::StringList(Reasons);
  return o;
}

boost::json::value StorageCandidates::ToJSON() const {
  boost::json::object o;
  o["supported"] = Supported;
  o["adapter"] = Adapter;
  json::PutOmitEmpty(o, "message", Message);
  boost::json::array list;
  list.reserve(Candidates.size());
  for (const auto& c : Candidates) list.push_back(c.ToJSON());
  o["candidates"] = std::move(list);
  return o;
}

boost::json::value StorageTargetCheck::ToJSON() const {
  boost::json::object o;
  o["supported"] = Supported;
  o["ready"] = Ready;
  o["issues"] = json::StringList(Issues);
  o["warnings"] = json::StringList(Warnings);
  json::PutOmitEmpty(o, "message", Message);
  return o;
}

boost::json::value PresetMirror::ToJSON() const {
  boost::json::object o;
  o["name"] = Name;
  o["url"] = URL;
  return o;
}

// ---- selection ----

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::shared_ptr<Adapter> New(std::string_view option, const Paths& paths) {
  std::string name = str::ToLower(str::TrimSpace(option));
  if (name == "noop") return std::make_shared<Noop>();
  if (name == "openwrt") return std::make_shared<OpenWrt>(paths.OpenWrt);
  if (name == "systemd") return std::make_shared<Systemd>(paths.Systemd);
  if (proc::LookPath("systemctl")) return std::make_shared<Systemd>(paths.Systemd);
  if (IsExecutableFile(paths.OpenWrt.InitDockerd)) return std::make_shared<OpenWrt>(paths.OpenWrt);
  return std::make_shared<Noop>();
}

// ---- shared helpers ----

std::vector<PresetMirror> presetMirrors() {
  return {
      {"1ms", "https://docker.1ms.run"},
      {"DaoCloud", "https://docker.m.daocloud.io"},
      {"Docker Proxy", "https://dockerproxy.net"},
      {"Baidu Cloud", "https://mirror.baidubce.com"},
  };
}

namespace {

// Host tools answer in a few words; more than this is not kept.
constexpr size_t kMaxCommandOutput = 1u << 20;

proc::Command MakeCommand(const std::string& program, const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.program = program;
  cmd.args = args;
  return cmd;
}

}  // namespace

std::string commandOutput(const ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, MakeCommand(program, args), kMaxCommandOutput);
  if (!out.ok()) return "";
  return str::TrimRight(str::TrimLeft(out.out, " \t\r\n\v\f"), " \t\r\n\v\f");
}

bk::Status runCommand(const ContextPtr& ctx, const std::string& program,
                      const std::vector<std::string>& args) {
  auto out = proc::Run(ctx, MakeCommand(program, args), kMaxCommandOutput);
  if (!out.ok()) return Fail(*out.error);
  return {};
}

Result<boost::json::object> readDaemonJSON(const std::string& path) {
  auto data = files::ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrorKind::kNotFound)) return boost::json::object{};
    return Fail(data.error());
  }
  if (data->empty()) return boost::json::object{};
  auto doc = json::Parse(*data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) {
    return Fail("json: cannot unmarshal " + json::KindName(*doc) + " into value of type object",
                ErrorKind::kInvalid);
  }
  return std::move(doc->get_object());
}

bk::Status writeDaemonJSON(const std::string& path, const boost::json::object& config) {
  std::string text = json::MarshalIndent(config, /*sort_keys=*/true);
  text.push_back('\n');
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = files::MkdirAll(path.substr(0, slash), 0755); !st) return st;
  }
  // A configuration file that is a symbolic link is replaced at its target,
  // so that the link stays in place.
  std::string target = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  return files::WriteFileAtomic(target, text, 0644);
}

std::mutex& daemonJSONMutex() {
  static std::mutex mu;
  return mu;
}

bk::Status reloadWithSystemctl(const ContextPtr& ctx) {
  if (runCommand(ctx, "systemctl", {"reload", "docker"})) return {};
  return runCommand(ctx, "systemctl", {"restart", "docker"});
}

// ---- replaceable host probes ----

namespace {

Result<std::vector<mountInfo>> DefaultReadMounts(const std::string& mounts_path) {
  auto data = files::ReadFile(mounts_path);
  if (!data) return Fail(data.error());
  return parseProcMounts(*data);
}

Result<filesystemUsage> DefaultFilesystemSize(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  filesystemUsage u;
  u.Total = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_blocks);
  u.Available = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
  return u;
}

struct ProbeSlots {
  std::mutex mu;
  MountReader reader;  // guarded by mu; empty: the default
  SizeProbe size;      // guarded by mu; empty: the default
};

ProbeSlots& Slots() {
  static ProbeSlots slots;
  return slots;
}

}  // namespace

Result<std::vector<mountInfo>> readMounts(const std::string& mounts_path) {
  MountReader reader;
  {
    std::lock_guard lock(Slots().mu);
    reader = Slots().reader;
  }
  return reader ? reader(mounts_path) : DefaultReadMounts(mounts_path);
}

Result<filesystemUsage> filesystemSize(const std::string& path) {
  SizeProbe probe;
  {
    std::lock_guard lock(Slots().mu);
    probe = Slots().size;
  }
  return probe ? probe(path) : DefaultFilesystemSize(path);
}

MountReader SetMountReader(MountReader reader) {
  std::lock_guard lock(Slots().mu);
  std::swap(Slots().reader, reader);
  return reader;
}

SizeProbe SetSizeProbe(SizeProbe probe) {
  std::lock_guard lock(Slots().mu);
  std::swap(Slots().size, probe);
  return probe;
}

}  // namespace bk::platform
