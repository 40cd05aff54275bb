/*
 * Implements the OpenWrt accelerator adapter. baseStatus gathers the raw facts from UCI keys, the
 * init script, the daemon's executable and Docker's mirror list. Status adds the policy issues
 * and, while the service runs, the admin API's summary and mirror overview, then derives Ready,
 * Active and Message. Enable and Disable first refuse through Unavailable, then write UCI, commit,
 * drive the init script and poll Status until the wanted state or the wait limit. Refresh and
 * CleanupCache require a running service and post to the admin API; every failure carries the
 * state known at that moment.
 */
#include "services/acceleration/openwrt.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace bk::acceleration {
namespace {

using std::chrono::milliseconds;

// Each key addresses the first section of its type in the package's UCI configuration.
constexpr const char* kUCI = "uci";
constexpr const char* kPackage = "calverin";
constexpr const char* kPortKey = "calverin.@calverin[0].port";
constexpr const char* kAdminPortKey = "calverin.@calverin[0].adminport";
constexpr const char* kCacheKey = "calverin.@calverin[0].cache";
constexpr const char* kEnabledKey = "calverin.@calverin[0].enabled";

constexpr const char* kReadyMessage = "Ulvane is active and Docker is configured to use the local registry mirror.";
constexpr const char* kCacheUnsafeMessage = "Ulvane cache path is unsafe for OpenWrt";
constexpr const char* kCacheUnsafeAdvice = "Use a persistent disk path under /mnt or /opt.";

// The refusal's reason, then the advice.
std::string CacheUnsafeDetails(const std::string& why) { return why + ". " + kCacheUnsafeAdvice; }
constexpr const char* kUnsupportedMessage = "OpenWrt UCI/service is required for Ulvane acceleration";

// Wraps status, code, message, details and the state known so far as the error of an APIResult, so
// callers can return it directly.
std::unexpected<APIError> Failure(int status, std::string code, std::string message, std::string details,
                                  const acceleration::AcceleratorState& data) {
  return std::unexpected(APIError{status, std::move(code), std::move(message), std::move(details), data});
}

// The refusals that every changing operation starts with.
std::optional<std::unexpected<APIError>> Unavailable(const acceleration::AcceleratorState& base) {
  if (!base.Supported) return Failure(501, "unsupported_platform", kUnsupportedMessage, "", base);
  if (!base.Installed) {
    return Failure(404, "not_installed", "Ulvane is not installed", "Install the calverin OpenWrt package first.",
                   base);
  }
  return std::nullopt;
}

// Whether some entry, trimmed, equals the URL exactly.
bool ContainsMirror(const std::vector<std::string>& mirrors, std::string_view url) {
  // The URL must match exactly after trimming, so an entry with a trailing slash does not count as
  // configured.
  return std::any_of(mirrors.begin(), mirrors.end(), [&](const std::string& m) { return str::TrimSpace(m) == url; });
}

// A missing key or a non-string value reads as empty, so a numeric field sent by the daemon yields
// "".
std::string StringOf(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

}  // namespace

// ---- helpers ----

namespace internal {

// Accepts only a port in 1..65535: " 5443 " gives 5443, while "0", "70000", "abc" and "" give the
// fallback.
int64_t intFromString(std::string_view text, int64_t fallback) {
  auto v = str::ParseInt(str::TrimSpace(text));
  if (!v || *v < 1 || *v > 65535) return fallback;
  return *v;
}

std::string payloadMessage(const boost::json::object& o) {
  // The first non-empty of message, error and details, in that order.
  for (std::string_view key : {"message", "error", "details"}) {
    std::string s = StringOf(o, key);
    if (!s.empty()) return s;
  }
  return "";
}

Summary parseSummary(const boost::json::object& o) {
  return Summary{StringOf(o, "version"), StringOf(o, "commit"), StringOf(o, "build_number")};
}

// Every key under "mirrors" becomes a profile, even one whose value is not an object (then empty,
// Total 0). Non-object elements still add an empty node: three elements of which two are "online"
// give Online 2 and Total 3.
std::map<std::string, MirrorProfile> parseMirrors(const boost::json::object& o) {
  std::map<std::string, MirrorProfile> out;
  auto it = o.find("mirrors");
  if (it == o.end() || !it->value().is_object()) return out;
  for (const auto& [name, value] : it->value().get_object()) {
    MirrorProfile profile;
    if (value.is_object()) {
      const auto& p = value.get_object();
      profile.ServedSpeed = StringOf(p, "served_speed");
      profile.ServedDownload = StringOf(p, "served_download");
      auto nodes = p.find("mirrors");
      if (nodes != p.end() && nodes->value().is_array()) {
        for (const auto& element : nodes->value().get_array()) {
          MirrorNode node;
          if (element.is_object()) {
            const auto& e = element.get_object();
            node = MirrorNode{StringOf(e, "name"), StringOf(e, "status"), StringOf(e, "current_speed"),
                              StringOf(e, "test_speed"), StringOf(e, "error_info")};
          }
          if (node.Status == "online") ++profile.Online;
          profile.Nodes.push_back(std::move(node));
        }
      }
    }
    profile.Total = static_cast<int64_t>(profile.Nodes.size());
    out[std::string(name)] = std::move(profile);
  }
  return out;
}

}  // namespace internal

// ---- the adapter ----

OpenWrtAdapter::OpenWrtAdapter(DockerMirrors docker, std::shared_ptr<const proc::CommandRunner> runner,
                               std::shared_ptr<const HTTPDoer> client, Paths paths, OpenWrtWaits waits,
                               CacheRules cache)
    : docker_(std::move(docker)),
      runner_(std::move(runner)),
      client_(std::move(client)),
      paths_(std::move(paths)),
      waits_(waits),
      cache_(std::move(cache)) {}

std::string OpenWrtAdapter::cacheRefusal(const ContextPtr& ctx, std::string_view path) const {
  // Without an Owned function the list is empty; an error reading it refuses every path with that
  // error's message.
  auto owned = cache_.Owned ? cache_.Owned(ctx) : Result<std::vector<OwnedDir>>(std::vector<OwnedDir>{});
  if (!owned) return "The directories the cache may not share cannot be read: " + owned.error().message;
  return acceleration::cacheRefusal(path, *owned, cache_.Probe);
}

std::string OpenWrtAdapter::uciGet(const ContextPtr& ctx, const std::string& key) const {
  // Quiet get; a failed read, such as a missing key, yields "", so the port readers fall back to
  // their defaults.
  auto out = runner_->Output(ctx, kUCI, {"-q", "get", key});
  return out ? *out : "";
}

bk::Status OpenWrtAdapter::uciSet(const ContextPtr& ctx, const std::string& key, const std::string& value) const {
  // The value is only staged; it takes effect after commit.
  return runner_->Run(ctx, kUCI, {"set", key + "=" + value});
}

bk::Status OpenWrtAdapter::commit(const ContextPtr& ctx) const { return runner_->Run(ctx, kUCI, {"commit", kPackage}); }

// Runs the init script with one action; baseStatus sends "running" and reads its success as the
// service running.
bk::Status OpenWrtAdapter::service(const ContextPtr& ctx, const std::string& action) const {
  return runner_->Run(ctx, paths_.InitScript, {action});
}

acceleration::AcceleratorState OpenWrtAdapter::baseStatus(const ContextPtr& ctx) const {
  acceleration::AcceleratorState s;
  // Supported starts true and is cleared only when the init script is missing.
  s.Supported = true;
  s.ProxyPort = internal::intFromString(uciGet(ctx, kPortKey), kDefaultProxyPort);
  s.AdminPort = internal::intFromString(uciGet(ctx, kAdminPortKey), kDefaultAdminPort);
  std::string cache = str::TrimSpace(uciGet(ctx, kCacheKey));
  std::string enabled = uciGet(ctx, kEnabledKey);
  s.MirrorURL = MirrorURL(s.ProxyPort);
  s.AdminURL = AdminURL(s.AdminPort);
  s.CachePath = cache;
  s.Enabled = enabled == "1";
  // Installed when the executable is at its fixed path or its name is found on PATH.
  s.Installed = runner_->Exists(paths_.Binary) || runner_->LookPath(paths_.BinaryName).has_value();
  if (!runner_->Exists(paths_.InitScript)) {
    s.Supported = false;
    s.addIssue({"unsupported_platform", "calverin init service is not available", paths_.InitScript});
  }
  if (!s.Installed) s.addIssue({"not_installed", "Ulvane is not installed", "Expected binary: " + paths_.Binary});
  // Running is probed only when the host is supported and the executable installed.
  if (s.Supported && s.Installed) s.Running = service(ctx, "running").has_value();
  // Without a mirror reader the list is empty: no issue is raised and the mirror counts as not
  // configured.
  auto mirrors = docker_ ? docker_(ctx) : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!mirrors) {
    s.addIssue({"docker_unavailable", "Docker daemon or mirror configuration is unavailable", mirrors.error().message});
  } else {
    s.DockerMirrorConfigured = ContainsMirror(*mirrors, s.MirrorURL);
  }
  return s;
}

acceleration::AcceleratorState OpenWrtAdapter::Status(const ContextPtr& ctx) {
  acceleration::AcceleratorState s = baseStatus(ctx);
  // An unsupported host returns with baseStatus's issues only, with no policy issues and no admin
  // call.
  if (!s.Supported) {
    s.Ready = false;
    return s;
  }
  if (str::TrimSpace(s.CachePath).empty()) {
    s.addIssue({"cache_required", "Ulvane cache path is not configured",
                "Configure calverin cache on a persistent disk before starting acceleration."});
  }
  if (!str::TrimSpace(s.CachePath).empty()) {
    // A stored path is judged by the same rules as a path given to Enable.
    if (std::string why = cacheRefusal(ctx, s.CachePath); !why.empty()) {
      s.addIssue({"cache_unsafe", kCacheUnsafeMessage, CacheUnsafeDetails(why)});
    }
  }
  if (!s.Enabled) {
    s.addIssue({"service_disabled", "Ulvane service is disabled",
                "Enable calverin before using it as the Docker mirror accelerator."});
  }
  // The admin API is asked only while the service runs; its failure becomes an issue, not a
  // failure of Status.
  if (s.Running) {
    if (auto st = loadAdminStatus(ctx, s); !st) {
      s.addIssue({"admin_unreachable", "Ulvane admin API is unreachable", st.error().message});
    }
  } else {
    s.addIssue({"service_stopped", "Ulvane service is not running",
                "Start calverin after configuring a persistent cache path."});
  }
  if (!s.DockerMirrorConfigured) {
    s.addIssue({"docker_mirror_missing", "Docker is not using the Ulvane registry mirror",
                "Expected mirror: " + s.MirrorURL});
  }
  // Ready means no issue at all, while Active needs only the running service and Docker's mirror.
  // Message is the first issue's, so baseStatus's issues, such as not_installed, come first.
  s.Ready = s.Issues.empty();
  s.Active = s.Running && s.DockerMirrorConfigured;
  s.Message = s.Ready ? kReadyMessage : s.Issues.front().Message;
  return s;
}

bk::Status OpenWrtAdapter::loadAdminStatus(const ContextPtr& ctx, acceleration::AcceleratorState& status) const {
  auto summary = adminJSON(ctx, status.AdminPort, "GET", "summary");
  if (!summary) return Fail(summary.error());
  // An empty summary body keeps the Summary already in the state; a failed overview request leaves
  // Mirrors unchanged though Summary may already be set.
  if (!summary->empty()) status.Summary = internal::parseSummary(*summary);
  auto overview = adminJSON(ctx, status.AdminPort, "GET", "mirrors/overview");
  if (!overview) return Fail(overview.error());
  status.Mirrors = internal::parseMirrors(*overview);
  return {};
}

Result<boost::json::object> OpenWrtAdapter::adminJSON(const ContextPtr& ctx, int64_t admin_port,
                                                      const std::string& method, std::string_view path) const {
  net::HTTPRequest req;
  req.method = method;
  req.url = AdminURL(admin_port) + "/api/" + str::TrimLeft(path, "/");
  req.headers = {{"Accept", "application/json"}};
  auto res = client_->Do(ctx, req, kAdminBodyLimit);
  if (!res) return Fail(res.error());
  boost::json::object payload;
  // An empty body becomes an empty object. The body is parsed before the status is checked, so an
  // error answer's own message can be reported; a non-JSON error body reports the parse failure
  // instead.
  if (!str::TrimSpace(res->body).empty()) {
    auto doc = json::Parse(res->body);
    if (!doc) return Fail(doc.error().Wrap("Ulvane admin API returned non-JSON response"));
    if (!doc->is_object()) {
      return Fail("Ulvane admin API returned non-JSON response: a JSON " + json::KindName(*doc) +
                  " where an object was expected");
    }
    payload = std::move(doc->get_object());
  }
  if (res->status < 400) return payload;
  std::string message = internal::payloadMessage(payload);
  // On status 400 or above the message comes from the payload, else from the status text.
  return Fail(message.empty() ? res->status_text : message);
}

acceleration::AcceleratorState OpenWrtAdapter::waitForStatus(
    const ContextPtr& ctx, milliseconds limit, const std::function<bool(const acceleration::AcceleratorState&)>& cond) {
  // Polls Status until cond holds or the limit passes, and returns the last state either way;
  // Status runs at least once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    acceleration::AcceleratorState s = Status(ctx);
    if (cond(s) || std::chrono::steady_clock::now() >= deadline) return s;
    // When WaitFor returns true, the last state is returned without polling again.
    if (ctx->WaitFor(waits_.Poll)) return s;
  }
}

APIResult<acceleration::AcceleratorState> OpenWrtAdapter::Enable(const ContextPtr& ctx, const std::string& cache_path) {
  acceleration::AcceleratorState base = baseStatus(ctx);
  if (auto refused = Unavailable(base)) return *refused;
  std::string path = str::TrimSpace(cache_path);
  // A given path is judged and written before anything else changes; a blank one keeps the stored
  // path.
  if (!path.empty()) {
    if (std::string why = cacheRefusal(ctx, path); !why.empty()) {
      return Failure(400, "cache_unsafe", kCacheUnsafeMessage, CacheUnsafeDetails(why), base);
    }
    if (auto st = uciSet(ctx, kCacheKey, path); !st) {
      return Failure(500, "cache_required", "Failed to write Ulvane cache path", st.error().message, base);
    }
    // Later failures then report the new path in their state.
    base.CachePath = path;
  }
  if (str::TrimSpace(base.CachePath).empty()) {
    return Failure(400, "cache_required", "Ulvane cache path is required",
                   "Configure calverin cache on a persistent disk before enabling acceleration.", base);
  }
  if (std::string why = cacheRefusal(ctx, base.CachePath); !why.empty()) {
    return Failure(400, "cache_unsafe", kCacheUnsafeMessage, CacheUnsafeDetails(why), base);
  }
  // The enabled flag is staged only after the path passes; commit then applies both writes
  // together.
  if (auto st = uciSet(ctx, kEnabledKey, "1"); !st) {
    return Failure(500, "service_disabled", "Failed to enable Ulvane service", st.error().message, base);
  }
  if (auto st = commit(ctx); !st) {
    return Failure(500, "service_disabled", "Failed to commit Ulvane configuration", st.error().message, base);
  }
  if (auto st = service(ctx, "start"); !st) {
    return Failure(500, "service_stopped", "Failed to start Ulvane service", st.error().message, base);
  }
  // Waits for the service to run with Docker's mirror in place and the admin API answering.
  AcceleratorState waited = waitForStatus(ctx, waits_.Enable, [](const AcceleratorState& s) {
    return s.Running && s.DockerMirrorConfigured && !s.hasIssue("admin_unreachable");
  });
  // Only a missing Docker mirror after the wait becomes a 409; any other unmet part of the
  // condition returns the waited state as the result.
  if (!waited.DockerMirrorConfigured) {
    return Failure(409, "docker_mirror_missing", "Ulvane started but Docker mirror is not configured",
                   "Restart or reload dockerd after checking calverin logs.", waited);
  }
  return waited;
}

APIResult<acceleration::AcceleratorState> OpenWrtAdapter::Disable(const ContextPtr& ctx) {
  acceleration::AcceleratorState base = baseStatus(ctx);
  if (auto refused = Unavailable(base)) return *refused;
  if (auto st = uciSet(ctx, kEnabledKey, "0"); !st) {
    return Failure(500, "service_disabled", "Failed to disable Ulvane service", st.error().message, base);
  }
  if (auto st = commit(ctx); !st) {
    return Failure(500, "service_disabled", "Failed to commit Ulvane configuration", st.error().message, base);
  }
  if (auto st = service(ctx, "stop"); !st) {
    return Failure(500, "docker_reload_failed", "Failed to stop Ulvane or reload Docker mirror settings",
                   st.error().message, base);
  }
  // The last polled state is the result whether or not the service stopped and the mirror went
  // within the limit.
  return waitForStatus(ctx, waits_.Disable,
                       [](const acceleration::AcceleratorState& s) { return !s.Running && !s.DockerMirrorConfigured; });
}

APIResult<acceleration::AcceleratorState> OpenWrtAdapter::Refresh(const ContextPtr& ctx) {
  // Uses the full Status, so the running check and the admin port reflect the current
  // configuration.
  acceleration::AcceleratorState current = Status(ctx);
  if (!current.Running) {
    return Failure(409, "service_stopped", "Ulvane service is not running",
                   "Start Ulvane before refreshing mirror tests.", current);
  }
  if (auto res = adminJSON(ctx, current.AdminPort, "POST", "mirrors/refresh"); !res) {
    return Failure(502, "admin_unreachable", "Ulvane mirror refresh failed", res.error().message, current);
  }
  // The admin answer is discarded; the result is a fresh Status taken after the refresh.
  return Status(ctx);
}

APIResult<CleanupResult> OpenWrtAdapter::CleanupCache(const ContextPtr& ctx) {
  acceleration::AcceleratorState current = Status(ctx);
  if (!current.Running) {
    return Failure(409, "service_stopped", "Ulvane service is not running", "Start Ulvane before cleaning cache.",
                   current);
  }
  auto res = adminJSON(ctx, current.AdminPort, "POST", "cache/cleanup");
  if (!res) return Failure(502, "admin_unreachable", "Ulvane cache cleanup failed", res.error().message, current);
  // Returns the state after cleaning together with the admin answer as a JSON value.
  return CleanupResult{Status(ctx), boost::json::value(std::move(*res))};
}

}  // namespace bk::acceleration
