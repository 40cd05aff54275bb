/*
 * Chooses the platform adapter. An explicit option name picks one directly; otherwise the host is
 * probed for systemctl, then for an executable OpenWrt init script, and Noop is the fallback.
 */
#include "services/platform/adapter.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "services/platform/noop.h"
#include "services/platform/openwrt.h"
#include "services/platform/systemd.h"

namespace bk::platform {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  // Any execute bit (owner, group or other) counts. A directory or a missing path is rejected.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::shared_ptr<Adapter> New(std::string_view option, std::shared_ptr<const proc::CommandRunner> runner,
                             const Paths& paths) {
  std::string name = str::ToLower(str::TrimSpace(option));
  if (name == "noop") return std::make_shared<Noop>();
  if (name == "openwrt") return std::make_shared<OpenWrt>(paths.OpenWrt, runner);
  if (name == "systemd") return std::make_shared<Systemd>(paths.Systemd, runner);
  if (runner->LookPath("systemctl")) return std::make_shared<Systemd>(paths.Systemd, runner);
  if (IsExecutableFile(paths.OpenWrt.InitDockerd)) return std::make_shared<OpenWrt>(paths.OpenWrt, runner);
  return std::make_shared<Noop>();
}

}  // namespace bk::platform
