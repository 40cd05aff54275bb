/*
 * Converts project records to JSON and parses request bodies. The tag_invoke overloads let
 * boost::json::value_from turn each record into an object, with nested lists converting through
 * the same overloads. ParseUpsertRequest and ParseImportRequest read the known keys of an object
 * body and stop at the first error.
 */
#include "services/compose/project.h"

#include <utility>

#include <boost/json/object.hpp>

#include "base/json.h"

namespace bk::compose {

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const File& f) {
  boost::json::object o;
  // The name is always written, even when empty.
  o["name"] = f.Name;
  json::PutOmitEmpty(o, "content", f.Content);
  json::PutOmitEmpty(o, "primary", f.Primary);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Port& p) {
  boost::json::object o;
  json::PutOmitEmpty(o, "url", p.URL);
  json::PutOmitEmpty(o, "targetPort", p.TargetPort);
  json::PutOmitEmpty(o, "publishedPort", p.PublishedPort);
  json::PutOmitEmpty(o, "protocol", p.Protocol);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Service& s) {
  boost::json::object o;
  // Name and status are always written; the other service fields only when set.
  o["name"] = s.Name;
  o["status"] = s.Status;
  json::PutOmitEmpty(o, "rawStatus", s.RawStatus);
  json::PutOmitEmpty(o, "containerId", s.ContainerID);
  json::PutOmitEmpty(o, "image", s.Image);
  json::PutOmitEmpty(o, "health", s.Health);
  json::PutOmitEmpty(o, "exitCode", s.ExitCode);
  // The vector converts element by element through the Port overload above.
  if (!s.Ports.empty()) o["ports"] = boost::json::value_from(s.Ports);
  jv = std::move(o);
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Project& p) {
  boost::json::object o;
  o["name"] = p.Name;
  // Path and updatedAt are always present, unlike the optional fields around them.
  o["path"] = p.Path;
  json::PutOmitEmpty(o, "yaml", p.YAML);
  json::PutOmitEmpty(o, "env", p.Env);
  json::PutOmitEmpty(o, "primaryFile", p.PrimaryFile);
  if (!p.Files.empty()) o["files"] = boost::json::value_from(p.Files);
  o["updatedAt"] = p.UpdatedAt;
  json::PutOmitEmpty(o, "status", p.Status);
  json::PutOmitEmpty(o, "statusMessage", p.StatusMessage);
  if (!p.Services.empty()) o["services"] = boost::json::value_from(p.Services);
  jv = std::move(o);
}

namespace {

// A JSON null decodes to the empty record, like a body of "{}".
Result<const boost::json::object*> bodyObject(const boost::json::value& body, std::string_view record) {
  // A static empty object lets a null body yield a pointer that stays valid after return.
  static const boost::json::object kEmpty;
  if (body.is_null()) return &kEmpty;
  // For example, an array or string body fails as kInvalid with an unmarshal message naming its
  // JSON kind and the record.
  if (!body.is_object()) {
    return Fail(json::UnmarshalText(json::KindName(body), record),
                ErrorKind::kInvalid);
  }
  return &body.get_object();
}

}  // namespace

Result<UpsertRequest> ParseUpsertRequest(const boost::json::value& body) {
  auto obj = bodyObject(body, "a compose project request");
  if (!obj) return Fail(obj.error());
  UpsertRequest r;
  // The four string fields are read the same way; the first one with a wrong type ends the parse
  // with Read's error.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &r.Name},
                          {"yaml", &r.YAML},
                          {"env", &r.Env},
                          {"primaryFile", &r.PrimaryFile}}) {
    if (auto st = json::Read(**obj, key, *out); !st) return Fail(st.error());
  }
  const boost::json::value* files = json::Find(**obj, "files");
  // A null "files" is treated like a missing one and leaves Files empty.
  if (files && !files->is_null()) {
    if (!files->is_array()) {
      return Fail(json::FieldTypeError(json::KindName(*files), "files", "array of files"));
    }
    for (const auto& item : files->get_array()) {
      // A null element becomes a default File (empty name, no content, not primary), which keeps
      // the positions of the other files.
      if (item.is_null()) {
        r.Files.emplace_back();
        continue;
      }
      if (!item.is_object()) {
        // For example, a string element fails with a type error for field "files", expecting a
        // file object.
        return Fail(json::FieldTypeError(json::KindName(item), "files", "file object"));
      }
      File f;
      const auto& o = item.get_object();
      if (auto st = json::Read(o, "name", f.Name); !st) return Fail(st.error());
      if (auto st = json::Read(o, "content", f.Content); !st) return Fail(st.error());
      if (auto st = json::Read(o, "primary", f.Primary); !st) return Fail(st.error());
      r.Files.push_back(std::move(f));
    }
  }
  return r;
}

Result<ImportRequest> ParseImportRequest(const boost::json::value& body) {
  auto obj = bodyObject(body, "a compose import request");
  if (!obj) return Fail(obj.error());
  ImportRequest r;
  // Only name and path are read; any other key is ignored.
  if (auto st = json::Read(**obj, "name", r.Name); !st) return Fail(st.error());
  if (auto st = json::Read(**obj, "path", r.Path); !st) return Fail(st.error());
  return r;
}

}  // namespace bk::compose
