#include "services/compose/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <random>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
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
  bool is_dir = false;      // a real directory (a link to one is not)
  bool is_regular = false;  // a regular file (a link to one is not)
};

// The entries of the open directory `dirfd` (`shown` in errors) in name
// order, links reported as what they are, never followed.
Result<std::vector<DirEntry>> readDir(int dirfd, const std::string& shown) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(PathError("open", shown, errno));
  ::lseek(dup, 0, SEEK_SET);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int err = errno;
    ::close(dup);
    return Fail(PathError("open", shown, err));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{name, e->d_type == DT_DIR, e->d_type == DT_REG};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.is_regular = S_ISREG(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", shown, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Opens a directory for reading its entries; `nofollow` refuses a link.
Result<UniqueFd> openDir(const std::string& path, bool nofollow) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0)));
  if (!fd.ok()) {
    struct stat st{};
    if (nofollow && (errno == ELOOP || (errno == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))) {
      return Fail("open " + path + ": is a symbolic link, which is not followed", ErrorKind::kInvalid);
    }
    return Fail(PathError("open", path, errno));
  }
  return fd;
}

// Whether `name` in the open directory is a regular file (not a link).
bool isRegularAt(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st{};
  if (path.find('\0') != std::string::npos) return Fail(PathError("stat", path, EINVAL));
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

// The compose files of an open directory (regular files with a compose file
// name; links are skipped), read whole, in name order.
Result<std::vector<File>> readComposeFilesIn(int dirfd, const std::string& shown) {
  auto entries = readDir(dirfd, shown);
  if (!entries) return Fail(entries.error());
  std::vector<File> out;
  for (const auto& e : *entries) {
    if (!e.is_regular || !isComposeFileName(e.name)) continue;
    auto text = files::ReadFileAt(dirfd, shown, e.name);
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

// The text of .env in an open directory; empty when there is none or when
// it is not a regular file (a link is never followed).
Result<std::string> readEnv(int dirfd, const std::string& shown) {
  if (!isRegularAt(dirfd, ".env")) return std::string();
  auto text = files::ReadFileAt(dirfd, shown, ".env");
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound)) return std::string();
    return Fail(text.error());
  }
  return std::move(*text);
}

// The compose files of an import directory with the primary chosen and
// first.
Result<std::vector<File>> readImportDirectory(int dirfd, const std::string& dir) {
  auto files = readComposeFilesIn(dirfd, dir);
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


// The file that names the primary compose file of a project whose primary
// the name rules (choosePrimary) would not find. Not a compose file name, so
// no read takes it for one.
constexpr const char* kPrimaryMarker = ".primary";

// The primary among compose file names by the name rules: the first
// conventional name present, else the first name in byte order.
std::string choosePrimary(const std::vector<std::string>& names) {
  for (std::string_view conventional : kConventionalNames) {
    if (std::find(names.begin(), names.end(), conventional) != names.end()) return std::string(conventional);
  }
  return names.empty() ? std::string() : *std::min_element(names.begin(), names.end());
}

// A name no project, compose file or .env ever has (validName and the
// compose file names refuse '~'), for the pieces of a write not yet in place.
std::string stagingName(const std::string& base) {
  std::random_device rd;
  return "." + base + "~" + std::to_string(rd());
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Makes sure a directory entry that was renamed is on disk.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.ok()) (void)::fsync(fd.get());
}

// The name of the primary compose file in an open project folder: the one
// .primary names, else the first conventional name present, else the first
// compose file by name, else compose.yaml. Links are never taken.
std::string primaryIn(int dirfd, const std::string& dir) {
  if (isRegularAt(dirfd, kPrimaryMarker)) {
    if (auto marked = files::ReadFileAt(dirfd, dir, kPrimaryMarker, 4096)) {
      std::string primary = str::TrimSpace(*marked);
      if (validComposeFileName(primary) && isRegularAt(dirfd, primary)) return primary;
    }
  }
  for (std::string_view conventional : kConventionalNames) {
    if (isRegularAt(dirfd, std::string(conventional))) return std::string(conventional);
  }
  if (auto entries = readDir(dirfd, dir)) {
    for (const auto& e : *entries) {
      if (e.is_regular && isComposeFileName(e.name)) return e.name;
    }
  }
  return "compose.yaml";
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

Result<UniqueFd> Store::openProject(const std::string& name) const {
  auto dir = projectDir(name);
  if (!dir) return Fail(dir.error());
  return openDir(*dir, true);
}


Result<Project> Store::Get(const ContextPtr& ctx, const std::string& name) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto dir = projectDir(name);
  if (!dir) return Fail(dir.error());
  auto fd = openProject(name);
  if (!fd) {
    if (fd.error().Is(ErrorKind::kNotFound)) return Fail(PathError("open", paths::Join(*dir, "compose.yaml"), ENOENT));
    return Fail(fd.error());
  }
  std::string primary = primaryIn(fd->get(), *dir);
  if (!isRegularAt(fd->get(), primary)) return Fail(PathError("open", paths::Join(*dir, primary), ENOENT));
  auto yaml = files::ReadFileAt(fd->get(), *dir, primary);
  if (!yaml) return Fail(yaml.error());
  struct stat st{};
  if (::fstatat(fd->get(), primary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("stat", paths::Join(*dir, primary), errno));
  }

  auto files = readComposeFilesIn(fd->get(), *dir);
  if (!files) return Fail(files.error());
  for (auto& f : *files) f.Primary = f.Name == primary;
  sortPrimaryFirst(*files);

  auto env = readEnv(fd->get(), *dir);
  if (!env) return Fail(env.error());

  Project p;
  p.Name = name;
  p.Path = paths::Join(*dir, primary);
  p.YAML = std::move(*yaml);
  p.Env = std::move(*env);
  p.PrimaryFile = primary;
  p.Files = std::move(*files);
  p.UpdatedAt = timefmt::FormatRFC3339Local(st.st_mtim.tv_sec);
  return p;
}

Result<std::vector<Project>> Store::List(const ContextPtr& ctx) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto r = root();
  if (!r) return Fail(r.error());
  auto rootfd = openDir(*r, false);
  if (!rootfd) {
    if (rootfd.error().Is(ErrorKind::kNotFound)) return std::vector<Project>{};
    return Fail(rootfd.error());
  }
  auto entries = readDir(rootfd->get(), *r);
  if (!entries) return Fail(entries.error());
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
  ValidationResult v = ValidateYAML(norm->files.front().Content, ctx);
  if (!v.Valid) return Fail(v.Message, ErrorKind::kInvalid);

  auto dir = projectDir(name);
  if (!dir) return Fail(dir.error());
  auto r = root();
  if (!r) return Fail(r.error());
  if (auto st = files::MkdirAll(*r, 0755); !st) return Fail(st.error());

  // The compose files the project holds once written: the request's, and,
  // when the request names no files list, those already on disk.
  std::vector<std::string> final_names;
  for (const auto& f : norm->files) final_names.push_back(f.Name);
  std::vector<std::string> stale;  // on disk, not in a files list: removed
  UniqueFd dirfd;
  if (auto opened = openProject(name)) {
    dirfd = std::move(*opened);
  } else if (!opened.error().Is(ErrorKind::kNotFound)) {
    return Fail(opened.error());
  }
  if (dirfd.ok()) {
    auto existing = readDir(dirfd.get(), *dir);
    if (!existing) return Fail(existing.error());
    for (const auto& e : *existing) {
      if (!e.is_regular || !isComposeFileName(e.name)) continue;
      if (std::find(final_names.begin(), final_names.end(), e.name) != final_names.end()) continue;
      if (files.empty()) {
        final_names.push_back(e.name);
      } else {
        stale.push_back(e.name);
      }
    }
  }
  bool marked = choosePrimary(final_names) != norm->primary;
  bool keep_env = !str::TrimSpace(env).empty();

  if (!dirfd.ok()) {
    // A new project: everything goes into a staging directory that is
    // renamed into place whole, or removed.
    std::string staging = paths::Join(*r, stagingName(name));
    if (::mkdir(staging.c_str(), 0755) != 0) return Fail(PathError("mkdir", staging, errno));
    auto fail = [&](const Error& e) -> Result<Project> {
      removeAll(staging);
      return Fail(e);
    };
    auto stagefd = openDir(staging, true);
    if (!stagefd) return fail(stagefd.error());
    auto put = [&](const std::string& file, std::string_view content, mode_t mode) {
      return files::WriteNewFileAt(stagefd->get(), staging, file, content, mode);
    };
    for (const auto& f : norm->files) {
      if (auto st = put(f.Name, f.Content, 0644); !st) return fail(st.error());
    }
    if (keep_env) {
      if (auto st = put(".env", env, 0600); !st) return fail(st.error());
    }
    if (marked) {
      if (auto st = put(kPrimaryMarker, norm->primary + "\n", 0644); !st) return fail(st.error());
    }
    if (::fsync(stagefd->get()) != 0) return fail(PathError("sync", staging, errno));
    if (on_staged_) on_staged_();
    if (auto st = checkContext(ctx); !st) return fail(st.error());
    if (::rename(staging.c_str(), dir->c_str()) != 0) {
      // Another write made the project in the meantime.
      if (errno == ENOTEMPTY || errno == EEXIST) return fail(Error("compose project already exists"));
      return fail(PathError("rename", staging, errno));
    }
    syncDir(*r);
    return Get(nullptr, name);
  }

  // An existing project (other things in its folder, such as build contexts
  // or data, stay): every new file is staged beside its target first; only
  // when all are written do they replace the old ones. Every step works on
  // names within the open folder, so a link in it is replaced, never
  // followed.
  int dfd = dirfd.get();
  struct Staged {
    std::string from, to;
  };
  std::vector<Staged> staged;
  auto fail = [&](const Error& e) -> Result<Project> {
    for (const auto& s : staged) ::unlinkat(dfd, s.from.c_str(), 0);
    return Fail(e);
  };
  auto stage = [&](const std::string& file, std::string_view content, mode_t mode) -> Status {
    std::string from = stagingName(file);
    struct stat st{};
    if (::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 0777;  // a replaced file keeps its mode
    }
    if (auto w = files::WriteNewFileAt(dfd, *dir, from, content, mode); !w) return w;
    staged.push_back({from, file});
    return {};
  };
  for (const auto& f : norm->files) {
    if (auto st = stage(f.Name, f.Content, 0644); !st) return fail(st.error());
  }
  if (keep_env) {
    if (auto st = stage(".env", env, 0600); !st) return fail(st.error());
  }
  if (marked) {
    if (auto st = stage(kPrimaryMarker, norm->primary + "\n", 0644); !st) return fail(st.error());
  }
  if (on_staged_) on_staged_();
  if (auto st = checkContext(ctx); !st) return fail(st.error());

  // From here on the write is committed: renames within one directory.
  for (const auto& s : staged) {
    if (::renameat(dfd, s.from.c_str(), dfd, s.to.c_str()) != 0) {
      return fail(PathError("rename", paths::Join(*dir, s.from), errno));
    }
  }
  staged.clear();
  std::vector<std::string> removed = stale;
  if (!keep_env) removed.push_back(".env");
  if (!marked) removed.push_back(kPrimaryMarker);
  for (const auto& file : removed) {
    if (::unlinkat(dfd, file.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
      return Fail(PathError("remove", paths::Join(*dir, file), errno));
    }
  }
  (void)::fsync(dfd);
  return Get(nullptr, name);
}

Result<Project> Store::Create(const ContextPtr& ctx, const std::string& name, const std::string& yaml,
                              const std::string& env, const std::string& primary_file,
                              const std::vector<File>& files) const {
  if (auto st = checkContext(ctx); !st) return Fail(st.error());
  auto existing = Get(nullptr, name);
  if (existing) return Fail("compose project already exists");
  if (!existing.error().Is(ErrorKind::kNotFound)) return Fail(existing.error());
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
    auto dirfd = openDir(path, false);
    if (!dirfd) return Fail(dirfd.error());
    auto read = readImportDirectory(dirfd->get(), path);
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
  auto envfd = openDir(env_dir, false);
  if (!envfd) return Fail(envfd.error());
  auto env = readEnv(envfd->get(), env_dir);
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
  // The compose tool opens these by path and reads .env beside them: none of
  // them may be a link. (A folder not made yet has none.)
  auto fd = openProject(project.Name);
  if (!fd && !fd.error().Is(ErrorKind::kNotFound)) return Fail(fd.error());
  std::vector<std::string> names;
  for (const auto& f : project.Files) names.push_back(f.Name);
  if (names.empty()) names.push_back("compose.yaml");
  auto refuseLink = [&](const std::string& n) -> Status {
    struct stat st{};
    if (fd && ::fstatat(fd->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return Fail("compose project " + project.Name + ": " + n +
                      (S_ISLNK(st.st_mode) ? " is a symbolic link, which is not followed" : " is not a regular file"),
                  ErrorKind::kInvalid);
    }
    return {};
  };
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!validComposeFileName(n)) return Fail("invalid compose file name", ErrorKind::kInvalid);
    if (auto st = refuseLink(n); !st) return Fail(st.error());
    out.push_back(paths::Join(*dir, n));
  }
  if (auto st = refuseLink(".env"); !st) return Fail(st.error());
  return out;
}

}  // namespace bk::compose
