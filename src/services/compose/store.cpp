#include "services/compose/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>

#include "common/files.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "services/compose/names.h"
#include "services/compose/validate.h"

namespace bk::compose {
namespace {

Status checkContext(const ContextPtr& ctx) {
  if (ctx) {
    if (auto err = ctx->Err()) return Fail(*err);
  }
  return {};
}

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a real directory (a link to one is not)
};

// The entries of a directory in name order, like a directory listing that
// does not follow links. Errors read "open PATH: cause".
Result<std::vector<DirEntry>> readDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, false};
    if (e->d_type == DT_DIR) {
      entry.is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      entry.is_dir = ::lstat(paths::Join(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos) return Fail(PathError("stat", path, EINVAL));
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

// The compose files of a directory (entries that are not directories and
// have a compose file name), read whole, in name order.
Result<std::vector<File>> readComposeFilesIn(const std::string& dir) {
  auto entries = readDir(dir);
  if (!entries) return Fail(entries.error());
  std::vector<File> out;
  for (const auto& e : *entries) {
    if (e.is_dir || !isComposeFileName(e.name)) continue;
    auto text = files::ReadFile(paths::Join(dir, e.name));
    if (!text) return Fail(text.error());
    out.push_back(File{e.name, std::move(*text), false});
  }
  return out;
}

// Primary first, then the others by byte-wise name.
void sortPrimaryFirst(std::vector<File>& files) {
  std::stable_sort(files.begin(), files.end(), [](const File& a, const File& b) {
    if (a.Primary != b.Primary) return a.Primary;
    return a.Name < b.Name;
  });
}

// The text of {dir}/.env; empty when there is none.
Result<std::string> readEnv(const std::string& dir) {
  auto text = files::ReadFile(paths::Join(dir, ".env"));
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return std::string();
    return Fail(text.error());
  }
  return std::move(*text);
}

// The compose files of an import directory with the primary chosen and
// first.
Result<std::vector<File>> readImportDirectory(const std::string& dir) {
  auto files = readComposeFilesIn(dir);
  if (!files) return Fail(files.error());
  if (files->empty()) return Fail("compose directory does not contain compose yaml files", ErrorKind::kInvalid);
  // choosePrimaryComposeFile: a conventional name first, else the first by name.
  File* primary = &files->front();
  for (std::string_view conventional : kConventionalNames) {
    auto it = std::find_if(files->begin(), files->end(), [&](const File& f) { return f.Name == conventional; });
    if (it != files->end()) {
      primary = &*it;
      break;
    }
  }
  primary->Primary = true;
  sortPrimaryFirst(*files);
  return std::move(*files);
}

// The current directory joined with a relative path, cleaned.
std::string absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return paths::Clean(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return paths::Clean(p);
  return paths::Join(buf, p);
}

}  // namespace

// ---- normalising a write ----

namespace internal {

Result<NormalizedFiles> normalizeComposeFiles(const std::string& yaml, const std::string& primary_file,
                                              const std::vector<File>& files) {
  std::string current = str::TrimSpace(primary_file);
  if (current.empty()) current = "compose.yaml";
  if (!validComposeFileName(current)) return Fail("invalid primary compose file name", ErrorKind::kInvalid);

  std::vector<File> input = files;
  if (input.empty()) input.push_back(File{current, yaml, true});

  std::vector<File> out;
  std::set<std::string> seen;
  bool any_primary = false;
  for (const auto& f : input) {
    std::string name = str::TrimSpace(f.Name);
    if (name.empty() && f.Primary) name = current;
    if (!validComposeFileName(name)) return Fail("invalid compose file name", ErrorKind::kInvalid);
    if (!seen.insert(name).second) return Fail("duplicate compose file name", ErrorKind::kInvalid);
    if (str::TrimSpace(f.Content).empty()) return Fail("compose file content is required", ErrorKind::kInvalid);
    if (f.Primary || name == current) {
      current = name;
      any_primary = true;
    }
    out.push_back(File{name, f.Content, false});
  }
  if (!any_primary) return Fail("primary compose file is required", ErrorKind::kInvalid);

  for (auto& f : out) f.Primary = f.Name == current;
  sortPrimaryFirst(out);
  return NormalizedFiles{std::move(out), current};
}

}  // namespace internal

// ---- the store ----

Store::Store(std::string_view data_dir) : data_dir_(str::TrimSpace(data_dir)) {}

Result<std::string> Store::root() const {
  if (data_dir_.empty()) return Fail("data_dir is required for compose projects");
  return paths::Join(data_dir_, "compose");
}

Result<std::string> Store::projectDir(const std::string& name) const {
  auto r = root();
  if (!r) return r;
  if (!validName(name)) return Fail("invalid compose project name", ErrorKind::kInvalid);
  return paths::Join(*r, name);
}

Result<std::string> Store::composePath(const std::string& name) const {
  auto dir = projectDir(name);
  if (!dir) return dir;
  for (std::string_view conventional : kConventionalNames) {
    std::string candidate = paths::Join(*dir, conventional);
    if (files::Exists(candidate)) return candidate;
  }
  if (auto entries = readDir(*dir)) {
    for (const auto& e : *entries) {
      if (!e.is_dir && isComposeFileName(e.name)) return paths::Join(*dir, e.name);
    }
  }
  return paths::Join(*dir, "compose.yaml");
}

Result<Project> Store::Get(const ContextPtr& ctx, const std::string& name) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto path = composePath(name);
  if (!path) return Fail(path.error());
  auto yaml = files::ReadFile(*path);
  if (!yaml) return Fail(yaml.error());
  auto st = statPath(*path);
  if (!st) return Fail(st.error());

  auto dir = projectDir(name);
  if (!dir) return Fail(dir.error());
  auto files = readComposeFilesIn(*dir);
  if (!files) return Fail(files.error());
  for (auto& f : *files) f.Primary = f.Name == "compose.yaml";
  sortPrimaryFirst(*files);

  auto env = readEnv(*dir);
  if (!env) return Fail(env.error());

  Project p;
  p.Name = name;
  p.Path = *path;
  p.YAML = std::move(*yaml);
  p.Env = std::move(*env);
  p.PrimaryFile = paths::Base(*path);
  p.Files = std::move(*files);
  p.UpdatedAt = timefmt::FormatRFC3339Local(st->st_mtim.tv_sec);
  return p;
}

Result<std::vector<Project>> Store::List(const ContextPtr& ctx) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto r = root();
  if (!r) return Fail(r.error());
  auto entries = readDir(*r);
  if (!entries) {
    if (entries.error().Is(ErrorKind::kNotFound)) return std::vector<Project>{};
    return Fail(entries.error());
  }
  std::vector<Project> out;
  for (const auto& e : *entries) {
    if (auto st = checkContext(ctx); !st) return Fail(st.error());
    if (!e.is_dir || !validName(e.name)) continue;
    auto p = Get(ctx, e.name);
    if (!p) {
      if (p.error().Is(ErrorKind::kNotFound)) continue;
      return Fail(p.error());
    }
    p->YAML.clear();
    p->Env.clear();
    for (auto& f : p->Files) f.Content.clear();
    out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(), [](const Project& a, const Project& b) { return a.Name < b.Name; });
  return out;
}

Result<Project> Store::write(const ContextPtr& ctx, const std::string& name, const std::string& yaml,
                             const std::string& env, const std::string& primary_file,
                             const std::vector<File>& files) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto norm = internal::normalizeComposeFiles(yaml, primary_file, files);
  if (!norm) return Fail(norm.error());
  ValidationResult v = ValidateYAML(norm->files.front().Content);
  if (!v.Valid) return Fail(v.Message, ErrorKind::kInvalid);

  auto dir = projectDir(name);
  if (!dir) return Fail(dir.error());
  if (auto st = files::MkdirAll(*dir, 0755); !st) return Fail(st.error());
  for (const auto& f : norm->files) {
    if (auto st = files::WriteFileAtomic(paths::Join(*dir, f.Name), f.Content, 0644); !st) return Fail(st.error());
  }
  std::string env_path = paths::Join(*dir, ".env");
  if (!str::TrimSpace(env).empty()) {
    if (auto st = files::WriteFileAtomic(env_path, env, 0600); !st) return Fail(st.error());
  } else if (::unlink(env_path.c_str()) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", env_path, errno));
  }
  return Get(ctx, name);
}

Result<Project> Store::Create(const ContextPtr& ctx, const std::string& name, const std::string& yaml,
                              const std::string& env, const std::string& primary_file,
                              const std::vector<File>& files) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto path = composePath(name);
  if (!path) return Fail(path.error());
  auto st = statPath(*path);
  if (st) return Fail("compose project already exists");
  if (!st.error().Is(ErrorKind::kNotFound)) return Fail(st.error());
  return write(ctx, name, yaml, env, primary_file, files);
}

Result<Project> Store::Update(const ContextPtr& ctx, const std::string& name, const UpsertRequest& req) const {
  return write(ctx, name, req.YAML, req.Env, req.PrimaryFile, req.Files);
}

Result<Project> Store::Import(const ContextPtr& ctx, const std::string& name, const std::string& path_in) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  std::string path = str::TrimSpace(path_in);
  if (path.empty()) return Fail("compose file path is required", ErrorKind::kInvalid);
  auto st = statPath(path);
  if (!st) return Fail(st.error());

  std::vector<File> files;
  std::string env_dir;
  std::string default_name;
  if (S_ISDIR(st->st_mode)) {
    auto read = readImportDirectory(path);
    if (!read) return Fail(read.error());
    files = std::move(*read);
    env_dir = path;
    // A directory import is named after the directory itself.
    default_name = paths::Base(absolutePath(path));
  } else {
    std::string base = paths::Base(path);
    if (!isComposeFileName(base)) return Fail("compose file path must be a compose yaml file", ErrorKind::kInvalid);
    auto text = files::ReadFile(path);
    if (!text) return Fail(text.error());
    files.push_back(File{base, std::move(*text), true});
    env_dir = paths::Dir(path);
    default_name = paths::Base(env_dir);
    if (default_name == "." || default_name == "/" || default_name.empty()) {
      default_name = str::TrimSuffix(base, paths::Ext(base));
    }
  }
  auto env = readEnv(env_dir);
  if (!env) return Fail(env.error());

  std::string project = str::TrimSpace(name);
  if (project.empty()) project = default_name;
  std::string primary = files.front().Name;
  return Create(ctx, project, "", *env, primary, files);
}

Status Store::Delete(const ContextPtr& ctx, const std::string& name) const {
  if (auto st = checkContext(ctx); !st) return st;
  auto dir = projectDir(name);
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (ec) return Fail(PathError("remove", *dir, ec.value()));
  return {};
}

Result<std::vector<std::string>> Store::ComposeFilePaths(const Project& project) const {
  auto dir = projectDir(project.Name);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> names;
  for (const auto& f : project.Files) names.push_back(f.Name);
  if (names.empty()) names.push_back("compose.yaml");
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!validComposeFileName(n)) return Fail("invalid compose file name", ErrorKind::kInvalid);
    out.push_back(paths::Join(*dir, n));
  }
  return out;
}

}  // namespace bk::compose
