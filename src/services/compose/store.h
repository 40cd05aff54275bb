// The compose project store: one folder per project under
// {data dir}/compose, holding the project's compose YAML files and an
// optional .env file. Nothing else describes a project (no index, no cache).
//
// Every name a caller passes (project names, file names) is checked before a
// path is formed from it, so that no request can reach outside
// {data dir}/compose/{name}. A container may mount its own project folder and
// plant links in it, so the folder is opened once without following a link
// and every file in it is read, written and removed relative to it: a link is
// never a project file (reads skip it, a write replaces the link itself, and
// running the compose tool refuses a project whose files are links). Files are written whole (temp file, fsync,
// rename), so a crash never leaves a half-written compose file.
//
// The store holds only its directory and takes no lock; concurrent writers
// of one file: the last one wins. The records it reads and writes are in
// project.h, the names it accepts in names.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "services/compose/project.h"

namespace bk::compose {

class Store {
 public:
  // The data directory is trimmed of surrounding white space; an empty one
  // is allowed and makes every path operation fail with
  // "data_dir is required for compose projects".
  explicit Store(std::string_view data_dir);

  const std::string& DataDir() const { return data_dir_; }

  // Every project folder that holds a compose file, sorted by name, with the
  // texts blanked (names and primary flags only). An absent compose root
  // gives an empty list.
  Result<std::vector<Project>> List(const ContextPtr& ctx) const;
  // The project with the texts of all its compose files and .env. A project
  // that does not exist fails with the failure to open its compose.yaml
  // (kind kNotFound).
  Result<Project> Get(const ContextPtr& ctx, const std::string& name) const;
  // Writes a new project; "compose project already exists" when a primary
  // compose file is there already.
  Result<Project> Create(const ContextPtr& ctx, const std::string& name, const std::string& yaml,
                         const std::string& env, const std::string& primary_file,
                         const std::vector<File>& files) const;
  // Writes the request's files under name (creating the project when it is
  // new). A request with a files list makes that list the whole set of
  // compose files (others on disk are removed); one without keeps the
  // compose files on disk it does not name. A blank env removes .env. The
  // request's own Name is not used. All or nothing: when the write fails or
  // its context ends before the staged files are moved into place, the
  // project is as it was.
  Result<Project> Update(const ContextPtr& ctx, const std::string& name, const UpsertRequest& req) const;
  // Copies a compose file, or the compose files of a directory, and the .env
  // beside them into a new project.
  Result<Project> Import(const ContextPtr& ctx, const std::string& name, const std::string& path) const;
  // Removes the project folder and everything in it; an absent folder is fine.
  Status Delete(const ContextPtr& ctx, const std::string& name) const;
  // Full paths of the project's files in order ("compose.yaml" alone when it
  // lists none).
  Result<std::vector<std::string>> ComposeFilePaths(const Project& project) const;
  // {data dir}/compose/{name} for a valid name, else "invalid compose
  // project name".
  Result<std::string> projectDir(const std::string& name) const;

  // ---- exposed for tests ----
  // Called by a write once every file is staged, just before it looks at
  // its context a last time and moves the staged files into place.
  void onStaged(std::function<void()> fn) { on_staged_ = std::move(fn); }

 private:
  // {data dir}/compose.
  Result<std::string> root() const;
  // The project folder, opened without following a link.
  Result<UniqueFd> openProject(const std::string& name) const;
  Result<Project> write(const ContextPtr& ctx, const std::string& name, const std::string& yaml,
                        const std::string& env, const std::string& primary_file,
                        const std::vector<File>& files) const;

  std::string data_dir_;
  std::function<void()> on_staged_;
};

// ---- helpers, exposed for tests ----
namespace internal {

// Files of a write, checked and ordered: the primary first, then the others
// by name. With no files, one file holding yaml under the primary name
// (default "compose.yaml"). Returns the files and the final primary name.
struct NormalizedFiles {
  std::vector<File> files;
  std::string primary;
};
Result<NormalizedFiles> normalizeComposeFiles(const std::string& yaml, const std::string& primary_file,
                                              const std::vector<File>& files);

}  // namespace internal

}  // namespace bk::compose
