// The compose project store: one folder per project under
// {data dir}/compose, holding the project's compose YAML files and an
// optional .env file. Nothing else describes a project (no index, no cache).
//
// Every name a caller passes (project names, file names) is checked before a
// path is formed from it, so that no request can reach outside
// {data dir}/compose/{name}. Files are written whole (temp file, fsync,
// rename), so a crash never leaves a half-written compose file.
//
// The store holds only its directory and takes no lock; concurrent writers
// of one file: the last one wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/paths.h"

namespace bk::compose {

// One compose file of a project.
struct File {
  std::string Name;     // file name inside the project directory
  std::string Content;  // file text (blank in listings)
  bool Primary = false;
};

// One published port of a service.
struct Port {
  std::string URL;  // bind address
  int64_t TargetPort = 0;
  int64_t PublishedPort = 0;
  std::string Protocol;
};

// The run state of one compose service, read from the compose tool.
struct Service {
  std::string Name;
  std::string Status;     // normalised state; "unknown" when the tool gave none
  std::string RawStatus;  // the tool's state text, trimmed
  std::string ContainerID;
  std::string Image;
  std::string Health;  // lower case
  int64_t ExitCode = 0;
  std::vector<Port> Ports;
};

// A project as read from disk; the run-state fields are filled only by the
// runtime's listing.
struct Project {
  std::string Name;         // as the caller gave it
  std::string Path;         // full path of the primary compose file
  std::string YAML;         // text of the primary compose file
  std::string Env;          // text of .env; empty when absent
  std::string PrimaryFile;  // last path element of Path
  std::vector<File> Files;  // all compose files of the project
  std::string UpdatedAt;    // mtime of the primary file, RFC 3339 local
  std::string Status;
  std::string StatusMessage;
  std::vector<Service> Services;
};

// Body of the create, update and validate requests.
struct UpsertRequest {
  std::string Name;
  std::string YAML;
  std::string Env;
  std::string PrimaryFile;
  std::vector<File> Files;
};

// Body of the import request.
struct ImportRequest {
  std::string Name;
  std::string Path;
};

boost::json::value ToJSON(const File& f);
boost::json::value ToJSON(const Port& p);
boost::json::value ToJSON(const Service& s);
boost::json::value ToJSON(const Project& p);
// A JSON array of project summaries ([] for none).
boost::json::value ToJSON(const std::vector<Project>& projects);

// Request bodies; unknown keys are ignored, a wrong type is an error such as
// "json: cannot unmarshal number into field \"name\" of type string".
Result<UpsertRequest> ParseUpsertRequest(const boost::json::value& body);
Result<ImportRequest> ParseImportRequest(const boost::json::value& body);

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
  // new). Files on disk that the request does not name stay; a blank env
  // removes .env. The request's own Name is not used.
  Result<Project> Update(const ContextPtr& ctx, const std::string& name, const UpsertRequest& req) const;
  // Copies a compose file, or the compose files of a directory, and the .env
  // beside them into a new project.
  Result<Project> Import(const ContextPtr& ctx, const std::string& name, const std::string& path) const;
  // Removes the project folder and everything in it; an absent folder is fine.
  Status Delete(const ContextPtr& ctx, const std::string& name) const;
  // Full paths of the project's files in order ("compose.yaml" alone when it
  // lists none).
  Result<std::vector<std::string>> ComposeFilePaths(const Project& project) const;

  // {data dir}/compose.
  Result<std::string> root() const;
  // {root}/{name} for a valid name, else "invalid compose project name".
  Result<std::string> projectDir(const std::string& name) const;
  // The primary compose file of a project (see the primary search).
  Result<std::string> composePath(const std::string& name) const;

 private:
  Result<Project> write(const ContextPtr& ctx, const std::string& name, const std::string& yaml,
                        const std::string& env, const std::string& primary_file,
                        const std::vector<File>& files) const;

  std::string data_dir_;
};

// Files of a write, checked and ordered: the primary first, then the others
// by name. With no files, one file holding yaml under the primary name
// (default "compose.yaml"). Returns the files and the final primary name.
struct NormalizedFiles {
  std::vector<File> files;
  std::string primary;
};
Result<NormalizedFiles> normalizeComposeFiles(const std::string& yaml, const std::string& primary_file,
                                              const std::vector<File>& files);

// A project name: trimmed, not empty, not "." or "..", only
// [A-Za-z0-9_.-].
bool validName(std::string_view name);
// Trimmed: not empty, no directory part, ending in .yaml or .yml (any case).
bool isComposeFileName(std::string_view name);
// isComposeFileName, and the name as given has no directory part, no ".."
// and no NUL byte.
bool validComposeFileName(std::string_view name);

}  // namespace bk::compose
