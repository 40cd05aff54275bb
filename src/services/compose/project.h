// The records of a compose project: its files, the run state of its
// services, the project itself, and the bodies of the requests that write
// one. Each record converts to JSON with boost::json::value_from, keys in
// field order, empty fields left out where noted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/error.h"

namespace bk::compose {

// One compose file of a project.
struct File {
  std::string Name;     // "name": file name inside the project directory
  std::string Content;  // "content", omitted when empty: file text (blank in listings)
  bool Primary = false; // "primary", omitted when false
};

// One published port of a service; each field omitted when empty or 0.
struct Port {
  std::string URL;            // "url": bind address
  int64_t TargetPort = 0;     // "targetPort"
  int64_t PublishedPort = 0;  // "publishedPort"
  std::string Protocol;       // "protocol"
};

// The run state of one compose service, read from the compose tool.
struct Service {
  std::string Name;         // "name"
  std::string Status;       // "status": normalised state; "unknown" when the tool gave none
  std::string RawStatus;    // "rawStatus", omitted when empty: the tool's state text, trimmed
  std::string ContainerID;  // "containerId", omitted when empty
  std::string Image;        // "image", omitted when empty
  std::string Health;       // "health", omitted when empty; lower case
  int64_t ExitCode = 0;     // "exitCode", omitted when 0
  std::vector<Port> Ports;  // "ports", omitted when empty
};

// A project as read from disk; the run-state fields are filled only by the
// runtime's listing.
struct Project {
  std::string Name;          // "name": as the caller gave it
  std::string Path;          // "path": full path of the primary compose file
  std::string YAML;          // "yaml", omitted when empty: text of the primary compose file
  std::string Env;           // "env", omitted when empty: text of .env
  std::string PrimaryFile;   // "primaryFile", omitted when empty: last path element of Path
  std::vector<File> Files;   // "files", omitted when empty: all compose files of the project
  std::string UpdatedAt;     // "updatedAt": mtime of the primary file, RFC 3339 local
  std::string Status;        // "status", omitted when empty
  std::string StatusMessage; // "statusMessage", omitted when empty
  std::vector<Service> Services;  // "services", omitted when empty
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

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const File& f);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Port& p);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Service& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Project& p);

// Request bodies; unknown keys are ignored, a wrong type is an error such as
// "json: cannot unmarshal number into field \"name\" of type string".
Result<UpsertRequest> ParseUpsertRequest(const boost::json::value& body);
Result<ImportRequest> ParseImportRequest(const boost::json::value& body);

}  // namespace bk::compose
