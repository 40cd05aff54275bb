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
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

bk::Status walkDir(const std::string& dir, const std::string& rel, const WalkVisitor& visit,
                   const WalkErrorPolicy& on_error) {
  auto names = listNames(dir);
  if (!names) return on_error(names.error());
  for (const auto& name : *names) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (auto s = on_error(PathError("lstat", path, errno)); !s) return s;
      continue;
    }
    if (auto s = visit(WalkEntry{path, sub, st}); !s) return s;
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkDir(path, sub, visit, on_error); !s) return s;
    }
  }
  return {};
}

}  // namespace

bk::Status walkTree(const std::string& root, const WalkVisitor& visit, const WalkErrorPolicy& on_error) {
  return walkDir(root, "", visit, on_error);
}

}  // namespace bk::storage
