/*
 * Lists directories in sorted order and walks a tree depth first without following links. Each
 * entry's lstat goes to a visitor, and each listing or lstat failure goes to an error policy that
 * decides whether to skip or stop.
 */
#include "services/storage/walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace bk::storage {
namespace {

// The names in dir, sorted; "open DIR: cause" or "readdirent DIR: cause".
Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(PathError("open", dir, errno));
  return sortedNames(d, dir);
}

}  // namespace

Result<std::vector<std::string>> sortedNames(DIR* d, const std::string& path) {
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

bk::Status walkTree(const std::string& root, const WalkVisitor& visit, const WalkErrorPolicy& on_error) {
  // Depth first with a stack of its own rather than recursion: a tree as
  // deep as paths allow costs heap, not the thread's small stack.
  struct Level {
    std::string dir, rel;
    std::vector<std::string> names;
    size_t next = 0;
  };
  auto names = listNames(root);
  if (!names) return on_error(names.error());
  std::vector<Level> levels;
  levels.push_back(Level{root, "", std::move(*names)});
  while (!levels.empty()) {
    // Taken afresh on each pass, because the push_back below may move the levels.
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& name = level.names[level.next++];
    // A root of "/" joins as "/name", not "//name".
    std::string path = level.dir == "/" ? "/" + name : level.dir + "/" + name;
    std::string sub = level.rel.empty() ? name : level.rel + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (auto s = on_error(PathError("lstat", path, errno)); !s) return s;
      continue;
    }
    if (auto s = visit(WalkEntry{path, sub, st}); !s) return s;
    // lstat reports a link to a directory as a link, so such a link is visited but never entered.
    if (!S_ISDIR(st.st_mode)) continue;
    auto inner = listNames(path);
    if (!inner) {
      if (auto s = on_error(inner.error()); !s) return s;
      continue;
    }
    levels.push_back(Level{std::move(path), std::move(sub), std::move(*inner)});
  }
  return {};
}

}  // namespace bk::storage
