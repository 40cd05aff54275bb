/*
 * Answers questions about data-root paths by comparing strings after trimming and cleaning, with
 * beneath as the shared test for one path lying under another. dangerousTarget matches a fixed
 * list exactly, while systemLocation also matches anything below its trees and returns the reason
 * text. resolvedPath alone asks the file system, through realpath.
 */
#include "services/storage/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <array>

#include "base/paths.h"
#include "base/strings.h"

namespace bk::storage {
namespace {

// Matched exactly only. "/var" is here but not in kLocations, so "/var/lib/docker" is neither
// protected nor a system location, while "/var/tmp/x" is a system location.
constexpr std::array<std::string_view, 16> kProtectedPaths = {
    "/",     "/bin", "/boot", "/dev", "/etc", "/lib", "/overlay", "/proc",
    "/rom",  "/root", "/sbin", "/sys", "/tmp", "/usr", "/var",     "/www",
};

// Trees no data-root may live in, each with the reason.
struct Location {
  std::string_view dir;
  std::string_view issue;
};
constexpr std::string_view kTemporary =
    "target path is in a temporary directory, which the Docker service may not see and which is emptied";
constexpr std::string_view kRuntime = "target path is in a runtime directory held in memory";
constexpr std::string_view kSystem = "target path is inside a system directory";
// The first match wins, so "/dev/shm" must come before "/dev": "/dev/shm/x" gets the runtime text,
// not the system one.
constexpr std::array<Location, 17> kLocations = {{
    {"/tmp", kTemporary},  {"/var/tmp", kTemporary}, {"/dev/shm", kRuntime}, {"/run", kRuntime},
    {"/var/run", kRuntime}, {"/dev", kSystem},       {"/proc", kSystem},     {"/sys", kSystem},
    {"/etc", kSystem},      {"/root", kSystem},      {"/boot", kSystem},     {"/usr", kSystem},
    {"/bin", kSystem},      {"/sbin", kSystem},      {"/lib", kSystem},      {"/rom", kSystem},
    {"/www", kSystem},
}};

// p lies beneath dir (both clean and absolute).
bool beneath(const std::string& p, const std::string& dir) {
  // The general test would fail for the root: with p "/mnt", p[1] is 'm', not '/'.
  if (dir == "/") return p.size() > 1 && p.front() == '/';
  // The separator test keeps "/mnt/ab" from lying beneath "/mnt/a": p[6] is 'b'.
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

}  // namespace

std::string cleanAbs(std::string_view p) {
  std::string t = str::TrimSpace(p);
  // A relative path gives "", which callers treat as no path at all.
  if (t.empty() || t.front() != '/') return "";
  return paths::Clean(t);
}

bool samePath(std::string_view a, std::string_view b) {
  return paths::Clean(str::TrimSpace(a)) == paths::Clean(str::TrimSpace(b));
}

bool pathsOverlap(std::string_view a, std::string_view b) {
  std::string ca = paths::Clean(str::TrimSpace(a));
  std::string cb = paths::Clean(str::TrimSpace(b));
  return ca == cb || beneath(ca, cb) || beneath(cb, ca);
}

bool pathWithin(std::string_view p, std::string_view dir) {
  std::string cp = paths::Clean(str::TrimSpace(p));
  std::string cd = paths::Clean(str::TrimSpace(dir));
  return cp == cd || beneath(cp, cd);
}

bool dangerousTarget(std::string_view p) {
  std::string c = paths::Clean(str::TrimSpace(p));
  for (auto prot : kProtectedPaths) {
    if (c == prot) return true;
  }
  return false;
}

std::string systemLocation(std::string_view p) {
  std::string c = paths::Clean(str::TrimSpace(p));
  for (const auto& loc : kLocations) {
    std::string dir(loc.dir);
    if (c == dir || beneath(c, dir)) return std::string(loc.issue);
  }
  return "";
}

// Strips one component per pass until realpath succeeds, then appends the stripped rest. With
// "/mnt/disk" a link to "/media/sda1" and "new/docker" missing, "/mnt/disk/new/docker" gives
// "/media/sda1/new/docker".
std::string resolvedPath(std::string_view p) {
  std::string clean = cleanAbs(p);
  if (clean.empty()) return "";
  std::string head = clean;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf)) return rest.empty() ? std::string(buf) : paths::Join(buf, rest);
    // Even the root failed, so the cleaned path is returned unresolved.
    if (head == "/") return clean;
    std::string base = paths::Base(head);
    rest = rest.empty() ? base : base + "/" + rest;
    head = paths::Dir(head);
  }
}

}  // namespace bk::storage
