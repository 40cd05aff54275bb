/*
 * Manages Docker under systemd. Service calls run systemctl on the unit "docker" through the
 * injected runner, and mirrors and data-root are read from and written back into the daemon JSON
 * file with readDaemonJSON and writeDaemonJSON. Status, Start, Stop, Reload and SetSettings first
 * check booted(). Status reports the reason in its message, while Start, Stop and Reload fail as
 * unsupported. Writers hold daemonJSONMutex across read, edit and write, then answer by reading
 * the file again. The storage operations give no candidates and leave Supported false.
 */
#include "services/platform/systemd.h"

#include <sys/stat.h>

#include "base/json.h"
#include "services/platform/daemon_json.h"

namespace bk::platform {
namespace {

constexpr const char* kSystemctl = "systemctl";

// The non-empty strings of an array value, in order; anything else is none.
std::vector<std::string> StringsOf(const boost::json::object& config, std::string_view key) {
  // A missing key or a non-array value yields an empty list, and non-string or empty entries are
  // skipped: ["a", 1, ""] gives ["a"].
  std::vector<std::string> out;
  auto it = config.find(key);
  if (it == config.end() || !it->value().is_array()) return out;
  for (const auto& v : it->value().get_array()) {
    if (v.is_string() && !v.get_string().empty()) out.emplace_back(v.get_string());
  }
  return out;
}

}  // namespace

bool Systemd::booted() const {
  struct stat st{};
  // Only a directory counts; a regular file at the marker path reads as not booted.
  return ::stat(paths_.BootedMarker.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Systemd::notBootedMessage() const {
  return "systemd does not run this host (" + paths_.BootedMarker +
         " is missing), so the Docker service cannot be managed through systemctl";
}

Result<platform::ServiceState> Systemd::Status(const ContextPtr& ctx) {
  platform::ServiceState s;
  s.Adapter = "systemd";
  if (!booted()) {
    s.Message = notBootedMessage();
    return s;
  }
  // Output must equal "active" exactly, and a failed command reads as "", so it counts as not
  // running.
  s.Running = runner_->Output(ctx, kSystemctl, {"is-active", "docker"}).value_or("") == "active";
  s.Enabled = runner_->Output(ctx, kSystemctl, {"is-enabled", "docker"}).value_or("") == "enabled";
  s.Adapter = "systemd";
  s.Available = true;
  return s;
}

bk::Status Systemd::Start(const ContextPtr& ctx) {
  if (!booted()) return Fail(notBootedMessage(), ErrorKind::kUnsupported);
  return runner_->Run(ctx, kSystemctl, {"start", "docker"});
}

bk::Status Systemd::Stop(const ContextPtr& ctx) {
  if (!booted()) return Fail(notBootedMessage(), ErrorKind::kUnsupported);
  // If stopping "docker" fails, the error returns at once and the socket is left alone.
  if (auto st = runner_->Run(ctx, kSystemctl, {"stop", "docker"}); !st) return st;
  (void)runner_->Run(ctx, kSystemctl, {"stop", "docker.socket"});
  return {};
}

bk::Status Systemd::Reload(const ContextPtr& ctx) {
  if (!booted()) return Fail(notBootedMessage(), ErrorKind::kUnsupported);
  // Any reload failure falls through to restart, whose status is returned.
  if (runner_->Run(ctx, kSystemctl, {"reload", "docker"})) return {};
  return runner_->Run(ctx, kSystemctl, {"restart", "docker"});
}

Result<MirrorConfig> Systemd::GetMirrors(const ContextPtr&) {
  auto config = readDaemonJSON(paths_.DaemonJSON);
  // A read error fails the call, unlike OpenWrt, which answers a record.
  if (!config) return Fail(config.error());
  MirrorConfig c;
  c.Mirrors = StringsOf(*config, "registry-mirrors");
  // InsecureRegistries is always set here, so an absent key reports [] and not null.
  c.InsecureRegistries = StringsOf(*config, "insecure-registries");
  c.Supported = true;
  c.Path = paths_.DaemonJSON;
  return c;
}

Result<MirrorConfig> Systemd::SetMirrors(const ContextPtr& ctx,
                                         const std::optional<std::vector<std::string>>& mirrors,
                                         const std::optional<std::vector<std::string>>& insecure) {
  {
    // Held across read, edit and write, so two writers do not overwrite each other's changes.
    std::lock_guard lock(daemonJSONMutex());
    auto config = readDaemonJSON(paths_.DaemonJSON);
    if (!config) return Fail(config.error());
    (*config)["registry-mirrors"] = json::StringList(mirrors);
    (*config)["insecure-registries"] = json::StringList(insecure);
    // A failed write returns before the read-back.
    if (auto st = writeDaemonJSON(paths_.DaemonJSON, *config); !st) return Fail(st.error());
  }
  // The read-back goes through StringsOf, which drops blank entries and non-strings that were
  // written.
  return GetMirrors(ctx);
}

Result<Settings> Systemd::GetSettings(const ContextPtr& ctx) {
  auto config = readDaemonJSON(paths_.DaemonJSON);
  if (!config) return Fail(config.error());
  Settings s;
  auto st = Status(ctx);
  // AutoStart comes from Status, so on a host without systemd it reads false; Status's message is
  // not carried over.
  s.AutoStart = st && st->Enabled;
  s.DataRoot = json::GetString(*config, "data-root");
  s.Supported = true;
  return s;
}

Result<Settings> Systemd::SetSettings(const ContextPtr& ctx, const Settings& settings) {
  {
    std::lock_guard lock(daemonJSONMutex());
    auto config = readDaemonJSON(paths_.DaemonJSON);
    if (!config) return Fail(config.error());
    // An empty value keeps the current data-root; the key is never removed here.
    if (!settings.DataRoot.empty()) (*config)["data-root"] = settings.DataRoot;
    if (auto st = writeDaemonJSON(paths_.DaemonJSON, *config); !st) return Fail(st.error());
  }
  // Runs only on a booted host, and its result is ignored; the answer's AutoStart shows what
  // systemctl reports afterward.
  if (booted()) (void)runner_->Run(ctx, kSystemctl, {settings.AutoStart ? "enable" : "disable", "docker"});
  return GetSettings(ctx);
}

Result<std::vector<PresetMirror>> Systemd::PresetMirrors(const ContextPtr&) { return presetMirrors(); }

Result<platform::StorageCandidates> Systemd::StorageCandidates(const ContextPtr&) {
  // Supported stays false and Candidates empty, so the JSON shows "candidates": [].
  platform::StorageCandidates c;
  c.Adapter = "systemd";
  c.Message = "Automatic Docker storage path recommendation is currently only supported on OpenWrt.";
  return c;
}

Result<StorageTargetCheck> Systemd::ValidateStorageTarget(const ContextPtr&, const std::string&,
                                                          const std::string&) {
  StorageTargetCheck c;
  // Ready is true while Supported stays false, which marks this as no verdict; Issues and Warnings
  // stay unset and serialise as null.
  c.Ready = true;
  c.Message = "OpenWrt storage target validation does not apply to systemd platforms.";
  return c;
}

}  // namespace bk::platform
