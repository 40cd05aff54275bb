/*
 * Drives Docker on an OpenWrt host through its init script and the uci command, all through the
 * injected command runner. Service calls use the script found by dockerInitScript, or the
 * preferred path when none exists. Reads query single uci options and parse list output. Writes
 * take uciMutex, stage their deletes, adds or sets, then commit the "dockerd" package, and revert
 * what was staged on any failure. Each setter answers by reading the configuration back after the
 * commit, so the result shows what uci holds rather than what was asked for.
 */
#include "services/platform/openwrt.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/strings.h"

namespace bk::platform {
namespace {

constexpr const char* kUCI = "uci";
// Option names are package.section.option; both list options are rewritten as a whole by
// ReplaceUCIList.
constexpr const char* kMirrorsOption = "dockerd.globals.registry_mirrors";
constexpr const char* kLuciLangOption = "luci.main.lang";
// Upper bound on a tag's length, applied after trimming in interfaceLanguageTag.
constexpr size_t kMaxLanguageTag = 16;
constexpr const char* kInsecureOption = "dockerd.globals.insecure_registries";
constexpr const char* kDataRootOption = "dockerd.globals.data_root";
// The hyphenated spelling is only read, and only when the underscore option is empty or
// unreadable; writes always go to kDataRootOption.
constexpr const char* kDataRootFallbackOption = "dockerd.globals.data-root";
constexpr const char* kUCIMessage =
    "Changes are written to UCI and require restarting dockerd to fully take effect.";

// UCI keeps one pending state per package for every uci process on the
// host; changes of "dockerd" made by this process go one at a time so that
// two requests never interleave their deletes, adds and commits.
std::mutex& uciMutex() {
  // A function-local static is built once on first use and shared by every OpenWrt instance in the
  // process.
  static std::mutex mu;
  return mu;
}

bool IsNonDirectory(const std::string& path) {
  struct stat st{};
  // An empty path fails before stat is called, and a path stat cannot reach counts as absent. stat
  // follows symlinks, so a link to a regular file qualifies.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Deletes the list option and adds each trimmed, non-blank value; the first
// failed add ends it.
bk::Status ReplaceUCIList(const proc::CommandRunner& runner, const ContextPtr& ctx, const char* option,
                          const std::optional<std::vector<std::string>>& values) {
  (void)runner.Run(ctx, kUCI, {"-q", "delete", option});
  // The delete above runs even when values is unset, so an unset list ends with the option
  // removed, the same as an empty list or one holding only blanks.
  if (!values) return {};
  for (const auto& v : *values) {
    std::string value = str::TrimSpace(v);
    if (value.empty()) continue;
    if (auto st = runner.Run(ctx, kUCI, {"add_list", std::string(option) + "=" + value}); !st) return st;
  }
  return {};
}

// Drops every change staged for "dockerd" and not committed, so that a
// change that failed half-way is not committed by the next one. It runs even
// when the request's context has ended, within its own time limit.
void RevertDockerd(const proc::CommandRunner& runner) {
  // A fresh background context rather than the request's, so a cancelled request still reverts;
  // ten seconds bounds a uci call that hangs. The revert's own result is ignored.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)runner.Run(ctx, kUCI, {"revert", "dockerd"});
}

// Runs stage (the uci set/delete/add_list calls of one change) and commits
// "dockerd"; any failure on the way reverts what was staged. The caller
// holds uciMutex.
template <typename Stage>
bk::Status StageAndCommit(const proc::CommandRunner& runner, const ContextPtr& ctx, Stage&& stage) {
  bk::Status st = stage();
  // The commit runs only when every staged step succeeded.
  if (st) st = runner.Run(ctx, kUCI, {"commit", "dockerd"});
  // A failed commit is also followed by a revert, so nothing this change staged is left for a
  // later commit.
  if (!st) RevertDockerd(runner);
  return st;
}

}  // namespace

// ---- host state ----

std::string OpenWrt::dockerInitScript() const {
  // InitDockerd is checked first, so it wins when both paths qualify.
  if (IsNonDirectory(paths_.InitDockerd)) return paths_.InitDockerd;
  if (IsNonDirectory(paths_.InitDocker)) return paths_.InitDocker;
  return "";
}

std::string OpenWrt::scriptOrDefault() const {
  std::string script = dockerInitScript();
  // With no script the command is still run on InitDockerd, and its failure is what the caller
  // receives.
  return script.empty() ? paths_.InitDockerd : script;
}

bool OpenWrt::openWrtUCIAvailable() const {
  // Nothing is cached; both checks run on each call, so availability follows the host's current
  // state.
  return runner_->LookPath(kUCI).has_value() && !dockerInitScript().empty();
}

// ---- service ----

Result<platform::ServiceState> OpenWrt::Status(const ContextPtr& ctx) {
  platform::ServiceState s;
  s.Adapter = "openwrt";
  std::string script = dockerInitScript();
  if (!script.empty()) {
    // Only the exit status is used, so a failed command and a stopped daemon both read as false.
    s.Running = runner_->Run(ctx, script, {"running"}).has_value();
    s.Enabled = runner_->Run(ctx, script, {"enabled"}).has_value();
    s.Available = true;
  }
  // Without a script, Running, Enabled and Available all stay false and no message is set.
  return s;
}

bk::Status OpenWrt::Start(const ContextPtr& ctx) { return runner_->Run(ctx, scriptOrDefault(), {"start"}); }

bk::Status OpenWrt::Stop(const ContextPtr& ctx) { return runner_->Run(ctx, scriptOrDefault(), {"stop"}); }

bk::Status OpenWrt::Reload(const ContextPtr& ctx) {
  std::string script = scriptOrDefault();
  // Any failure of reload falls through to restart, whose status is returned as is.
  if (runner_->Run(ctx, script, {"reload"})) return {};
  return runner_->Run(ctx, script, {"restart"});
}

// ---- mirrors ----

namespace internal {

// Pieces come from str::Fields, so a value holding a blank splits apart: "'a' 'b c'" gives a, b
// and c.
std::vector<std::string> parseUCIList(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& piece : str::Fields(output)) {
    // Quotes are stripped from each end independently and repeatedly, so '"x"' becomes x, and a
    // piece made only of quotes becomes empty and is dropped.
    size_t b = 0, e = piece.size();
    while (b < e && (piece[b] == '\'' || piece[b] == '"')) ++b;
    while (e > b && (piece[e - 1] == '\'' || piece[e - 1] == '"')) --e;
    if (b < e) out.emplace_back(piece.substr(b, e - b));
  }
  return out;
}

std::string interfaceLanguageTag(std::string_view value) {
  auto tag = str::TrimSpace(value);
  // For example, " en-US " trims to "en-US" and is returned; "zh_cn.utf8" fails on the dot, and a
  // 17-character tag fails the length cap. Both of those give "".
  bool plain = !tag.empty() && tag.size() <= kMaxLanguageTag && std::all_of(tag.begin(), tag.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
               });
  // "auto" in any case is answered as "", the same as an unusable value.
  if (!plain || str::EqualFold(tag, "auto")) return {};
  return std::string(tag);
}

}  // namespace internal

std::string OpenWrt::InterfaceLanguage(const ContextPtr& ctx) {
  // A failed uci get becomes "" and so answers "".
  return internal::interfaceLanguageTag(runner_->Output(ctx, kUCI, {"-q", "get", kLuciLangOption}).value_or(""));
}

MirrorConfig OpenWrt::readMirrors(const ContextPtr& ctx) const {
  MirrorConfig c;
  auto uciGet = [&](const char* option) { return runner_->Output(ctx, kUCI, {"-q", "get", option}).value_or(""); };
  // A failed get reads as "" and parses to an empty list, so a missing option shows as no entries
  // rather than as an error.
  c.Mirrors = internal::parseUCIList(uciGet(kMirrorsOption));
  // InsecureRegistries is always set here, so it serialises as [] and never as null.
  c.InsecureRegistries = internal::parseUCIList(uciGet(kInsecureOption));
  c.Supported = true;
  c.Path = paths_.UCIConfig;
  c.Message = kUCIMessage;
  return c;
}

Result<MirrorConfig> OpenWrt::GetMirrors(const ContextPtr& ctx) {
  // Without UCI this answers a record with Supported false instead of failing, with the path still
  // filled in.
  if (!openWrtUCIAvailable()) {
    MirrorConfig c;
    c.Supported = false;
    c.Path = paths_.UCIConfig;
    c.Message = "OpenWrt UCI is not available; Docker mirror configuration cannot be managed by this adapter.";
    return c;
  }
  return readMirrors(ctx);
}

Result<MirrorConfig> OpenWrt::SetMirrors(const ContextPtr& ctx,
                                         const std::optional<std::vector<std::string>>& mirrors,
                                         const std::optional<std::vector<std::string>>& insecure) {
  // Refused before the lock is taken, so nothing is staged.
  if (!openWrtUCIAvailable()) return Fail(ErrUnsupported);
  {
    // Held across staging and commit, so another request's staged changes are never committed or
    // reverted together with this one's.
    std::lock_guard lock(uciMutex());
    auto st = StageAndCommit(*runner_, ctx, [&]() -> bk::Status {
      // Mirrors are replaced before insecure registries; if the mirrors step fails, the second
      // list is skipped and the whole change is reverted.
      if (auto r = ReplaceUCIList(*runner_, ctx, kMirrorsOption, mirrors); !r) return r;
      return ReplaceUCIList(*runner_, ctx, kInsecureOption, insecure);
    });
    if (!st) return Fail(st.error());
  }
  // Read back after the lock is released; GetMirrors checks availability again.
  return GetMirrors(ctx);
}

Result<std::vector<PresetMirror>> OpenWrt::PresetMirrors(const ContextPtr&) { return presetMirrors(); }

// ---- settings ----

Settings OpenWrt::readSettings(const ContextPtr& ctx) const {
  Settings s;
  s.DataRoot = str::TrimSpace(runner_->Output(ctx, kUCI, {"-q", "get", kDataRootOption}).value_or(""));
  if (s.DataRoot.empty()) {
    // Tried only when the first option is empty or could not be read.
    s.DataRoot = str::TrimSpace(runner_->Output(ctx, kUCI, {"-q", "get", kDataRootFallbackOption}).value_or(""));
  }
  std::string script = dockerInitScript();
  // AutoStart stays false when there is no script.
  if (!script.empty()) s.AutoStart = runner_->Run(ctx, script, {"enabled"}).has_value();
  // When uci is missing, both gets above fail, so DataRoot reads "" as well.
  s.Supported = openWrtUCIAvailable();
  s.Message = s.Supported
                  ? kUCIMessage
                  : "OpenWrt UCI is not available; Docker settings cannot be managed by this adapter.";
  return s;
}

Result<Settings> OpenWrt::GetSettings(const ContextPtr& ctx) { return readSettings(ctx); }

Result<Settings> OpenWrt::SetSettings(const ContextPtr& ctx, const Settings& settings) {
  if (!openWrtUCIAvailable()) return Fail(ErrUnsupported);
  {
    std::lock_guard lock(uciMutex());
    // A blank data root stages nothing, but the commit still runs.
    std::string data_root = str::TrimSpace(settings.DataRoot);
    auto st = StageAndCommit(*runner_, ctx, [&]() -> bk::Status {
      // Empty means keep the current value; this path never deletes the option.
      if (data_root.empty()) return {};
      return runner_->Run(ctx, kUCI, {"set", std::string(kDataRootOption) + "=" + data_root});
    });
    if (!st) return Fail(st.error());
  }
  // Enable or disable runs after the commit and outside the lock, so its failure returns an error
  // while the committed data-root stays in place.
  std::string script = dockerInitScript();
  if (!script.empty()) {
    if (auto st = runner_->Run(ctx, script, {settings.AutoStart ? "enable" : "disable"}); !st) {
      return Fail(st.error());
    }
  }
  // The answer is read back, so AutoStart reflects what the script reports after the change.
  return readSettings(ctx);
}

}  // namespace bk::platform
