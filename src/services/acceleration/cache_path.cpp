/*
 * Judges whether a directory may hold the accelerator's cache. cacheRefusal checks the trimmed
 * text, cleans it and refuses system places by name. It then resolves links through the probe and
 * checks the resolved path too, so a link from an allowed place into a system tree is caught. Both
 * forms are compared with each owned directory in both directions. The mount holding the resolved
 * path must keep its contents and must not be the root overlay. hostProbe answers through realpath
 * and /proc/self/mountinfo.
 */
#include "services/acceleration/cache_path.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace bk::acceleration {
namespace {

// Trees the cache may not live at or below, each with the reason.
struct Location {
  std::string_view dir;
  std::string_view reason;
};
constexpr std::string_view kTemporary = "it is in a temporary directory, which is emptied";
constexpr std::string_view kRuntime = "it is in a runtime directory held in memory";
constexpr std::string_view kSystem = "it is inside a system directory";
constexpr std::string_view kFlash = "it is on the system's flash overlay";
// The first entry containing the path gives the reason; "/dev/shm" comes before "/dev" so it
// reports the runtime reason.
constexpr std::array<Location, 19> kBelow = {{
    {"/tmp", kTemporary},   {"/var/tmp", kTemporary}, {"/dev/shm", kRuntime}, {"/run", kRuntime},
    {"/var/run", kRuntime}, {"/var/lock", kRuntime},  {"/overlay", kFlash},   {"/dev", kSystem},
    {"/proc", kSystem},     {"/sys", kSystem},        {"/etc", kSystem},      {"/root", kSystem},
    {"/boot", kSystem},     {"/usr", kSystem},        {"/bin", kSystem},      {"/sbin", kSystem},
    {"/lib", kSystem},      {"/rom", kSystem},        {"/www", kSystem},
}};
// Directories the cache may not be, though a place below them may be fine.
constexpr std::array<std::string_view, 7> kExact = {"/", "/var", "/var/lib", "/mnt", "/opt", "/lib64", "/home"};
// Filesystems that lose their contents or are no disk.
constexpr std::array<std::string_view, 6> kMemoryTypes = {"tmpfs", "ramfs", "devtmpfs", "proc", "sysfs", "devpts"};

// p equals dir or lies beneath it (both clean and absolute).
bool within(const std::string& p, std::string_view dir) {
  // Every absolute path lies under "/"; the general test below would demand a "/" right after the
  // first character and fail.
  if (dir == "/") return true;
  // The separator check keeps "/tmpx" from counting as inside "/tmp".
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

// Why the clean absolute path is a system place; "" when it is not.
std::string systemReason(const std::string& p) {
  if (std::find(kExact.begin(), kExact.end(), p) != kExact.end()) return "it is a system directory";
  for (const auto& loc : kBelow) {
    if (within(p, loc.dir)) return std::string(loc.reason) + " (" + std::string(loc.dir) + ")";
  }
  return "";
}

// Resolves the longest existing leading part and keeps the missing tail: for "/mnt/sda1/new/cache"
// with only "/mnt/sda1" present, realpath fails twice, then succeeds on "/mnt/sda1", whose real
// path is joined with "new/cache". When not even "/" resolves, the cleaned input comes back
// unresolved.
std::string hostResolve(const std::string& path) {
  std::string head = paths::Clean(path);
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) return rest.empty() ? std::string(buf) : paths::Join(buf, rest);
    if (head == "/") return paths::Clean(path);
    std::string base = paths::Base(head);
    rest = rest.empty() ? base : base + "/" + rest;
    head = paths::Dir(head);
  }
}

// A mount point as mountinfo writes it: space, tab, newline and backslash
// as three-digit octal escapes.
std::string unescape(std::string_view s) {
  std::string out;
  auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash with three octal digits is decoded, e.g. "\040" to a space (4·8 = 32); any
    // other backslash is kept.
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Reads at most 4 MiB of the table. Of all mount points that contain the path the longest wins, so
// "/mnt/sda1" beats "/" for "/mnt/sda1/cache".
std::optional<Mount> hostMountOf(const std::string& path) {
  auto text = files::ReadFile("/proc/self/mountinfo", 4u << 20);
  if (!text) return std::nullopt;
  std::optional<Mount> best;
  for (const auto& line : str::Split(*text, "\n")) {
    auto fields = str::Fields(line);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The fifth field is the mount point and the field after the lone "-" is the filesystem type;
    // lines lacking either are skipped.
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    std::string point = unescape(fields[4]);
    // The later of two mounts on one point hides the earlier.
    if (within(path, point) && (!best || point.size() >= best->Point.size())) best = Mount{point, *(dash + 1)};
  }
  return best;
}

}  // namespace

CacheProbe hostProbe() { return CacheProbe{hostResolve, hostMountOf}; }

std::string cacheRefusal(std::string_view path, const std::vector<OwnedDir>& owned, const CacheProbe& probe) {
  std::string p = str::TrimSpace(path);
  if (std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return "The cache path holds control characters";
  }
  if (p.empty() || p.front() != '/') return "The cache path must be absolute";
  if (p.size() >= PATH_MAX) return "The cache path is too long";
  std::string clean = paths::Clean(p);
  if (auto why = systemReason(clean); !why.empty()) return "The cache path " + clean + " is refused: " + why;
  // System places are judged again after resolving, since a link such as "/mnt/x" pointing into
  // "/tmp" passes the check by name.
  std::string real = probe.Resolve(clean);
  if (real.empty() || real.front() != '/') return "The cache path " + clean + " cannot be resolved";
  if (auto why = systemReason(real); !why.empty()) {
    return "The cache path " + clean + " leads to " + real + ", which is refused: " + why;
  }
  for (const auto& dir : owned) {
    std::string d = str::TrimSpace(dir.Path);
    // Blank or relative owned entries are ignored rather than refusing the path.
    if (d.empty() || d.front() != '/') continue;
    std::string dc = paths::Clean(d);
    std::string dr = probe.Resolve(dc);
    // Overlap runs both ways: the cache inside an owned directory, or an owned directory inside
    // the cache. Resolved forms are compared only when the owned one resolved.
    bool overlap = within(clean, dc) || within(dc, clean) ||
                   (!dr.empty() && (within(real, dr) || within(dr, real)));
    if (overlap) return "The cache path " + clean + " overlaps " + dir.Name + " (" + dc + ")";
  }
  auto mount = probe.MountOf(real);
  // A mount table that cannot be read refuses the path.
  if (!mount) return "The mount holding the cache path " + clean + " cannot be read";
  if (std::find(kMemoryTypes.begin(), kMemoryTypes.end(), mount->Type) != kMemoryTypes.end()) {
    return "The cache path " + clean + " is on " + mount->Point + ", a " + mount->Type +
           " filesystem that is no persistent disk";
  }
  // Only the root overlay is refused; an overlay mounted elsewhere passes.
  if (mount->Point == "/" && mount->Type == "overlay") {
    return "The cache path " + clean + " is on the root overlay, not on a mounted disk";
  }
  return "";
}

}  // namespace bk::acceleration
