// The terminal audit log reader: the current and the rotated file hold any
// bytes; List reads them with its filters and its limit.
// fuzz-libs: bk_terminalaudit
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/timefmt.h"
#include "fuzz_support.h"
#include "services/terminalaudit/event.h"
#include "services/terminalaudit/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0], lim = data[1];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  static const std::string dir = [] {
    std::string d = bk::fuzz::ScratchDir() + "/audit";
    ::mkdir(d.c_str(), 0700);
    ::mkdir((d + "/state").c_str(), 0700);
    return d;
  }();
  bk::terminalaudit::Store store(dir);
  const std::string path = store.Path();
  // The rotated file gets the text's first part, the current one the rest.
  size_t cut = (mode & 0x80) ? text.size() * (mode & 0x0f) / 16 : 0;
  bk::fuzz::WriteFile(path + ".1", text.substr(0, cut));
  bk::fuzz::WriteFile(path, text.substr(cut));

  std::string_view container = (mode & 0x10) ? "c0ffee" : "";
  std::string_view event = (mode & 0x20) ? "open" : "";
  std::string_view since = (mode & 0x40) ? "2024-01-01T00:00:00Z" : "";
  int64_t limit = static_cast<int64_t>(lim) * 3 - 20;
  auto events = store.List(bk::Context::Background(), container, event, since, limit);
  if (!events) __builtin_trap();  // the files are readable: no read error
  size_t cap = (limit >= 1 && limit <= 500) ? static_cast<size_t>(limit) : 200;
  if (events->size() > cap) __builtin_trap();
  for (const auto& e : *events) {
    if (!event.empty() && e.Event != event) __builtin_trap();
  }

  (void)bk::terminalaudit::EventFromJSON(text);
  (void)bk::timefmt::ParseRFC3339(text.substr(0, 64));
  return 0;
}
