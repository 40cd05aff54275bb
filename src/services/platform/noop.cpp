/*
 * Answers each read with a fixed record explaining the missing support, and each change with
 * ErrUnsupported. Status and StorageCandidates name the adapter "noop", GetMirrors marks mirrors
 * unsupported, and the preset table comes from the shared presetMirrors(). Reload, Start, Stop,
 * SetMirrors and SetSettings fail at once.
 */
#include "services/platform/noop.h"

namespace bk::platform {

Result<MirrorConfig> Noop::GetMirrors(const ContextPtr&) {
  MirrorConfig c;
  // Supported is set false explicitly, so the health report's mirror check fails with this
  // message.
  c.Supported = false;
  c.Message = "Docker mirror configuration is not supported on this platform.";
  return c;
}

Result<Settings> Noop::GetSettings(const ContextPtr&) {
  Settings s;
  s.Message = "Docker settings are not supported on this platform.";
  return s;
}

Result<std::vector<PresetMirror>> Noop::PresetMirrors(const ContextPtr&) { return presetMirrors(); }

bk::Status Noop::Reload(const ContextPtr&) { return Fail(ErrUnsupported); }

Result<MirrorConfig> Noop::SetMirrors(const ContextPtr&, const std::optional<std::vector<std::string>>&,
                                      const std::optional<std::vector<std::string>>&) {
  return Fail(ErrUnsupported);
}

Result<Settings> Noop::SetSettings(const ContextPtr&, const Settings&) { return Fail(ErrUnsupported); }

bk::Status Noop::Start(const ContextPtr&) { return Fail(ErrUnsupported); }

Result<platform::ServiceState> Noop::Status(const ContextPtr&) {
  platform::ServiceState s;
  s.Adapter = "noop";
  s.Message = "No Docker service adapter is available on this platform.";
  return s;
}

bk::Status Noop::Stop(const ContextPtr&) { return Fail(ErrUnsupported); }

Result<platform::StorageCandidates> Noop::StorageCandidates(const ContextPtr&) {
  platform::StorageCandidates c;
  c.Adapter = "noop";
  c.Message = "Docker storage candidates are not supported on this platform.";
  return c;
}

Result<StorageTargetCheck> Noop::ValidateStorageTarget(const ContextPtr&, const std::string&,
                                                       const std::string&) {
  StorageTargetCheck c;
  // Ready is true, so this validation never blocks the caller; the message says the target was not
  // checked.
  c.Ready = true;
  c.Message = "Storage target validation is not supported on this platform.";
  return c;
}

}  // namespace bk::platform
