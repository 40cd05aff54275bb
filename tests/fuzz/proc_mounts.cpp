// /proc/mounts lines: fields split at blanks and their octal escapes
// undone; and the OpenWrt judgement of each mount as a data-root target.
// fuzz-libs: bk_platform
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/platform/mounts.h"
#include "services/platform/openwrt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto mounts = bk::platform::internal::parseProcMounts(text);
  for (const auto& m : mounts) {
    // Decoding only shortens a field.
    if (m.MountPoint.size() > text.size() || m.Source.size() > text.size()) __builtin_trap();
    (void)bk::platform::internal::openWrtStorageCandidateReasons(m.Source, m.MountPoint, m.Filesystem, m.Options,
                                                                 uint64_t{1} << 32);
  }
  auto once = bk::platform::unescapeMountField(text);
  if (once.size() > text.size()) __builtin_trap();
  return 0;
}
