/*
 * Builds the Engine create body from a create request in one pass. Each port fills both the
 * exposed-port set and the host bindings under the same "number/protocol" key. Volumes become
 * "host:container:mode" bind strings, and the remaining fields are copied into the top level or
 * HostConfig, with defaults for protocol, mode and restart policy.
 */
#include "services/docker/container_create.h"

#include "base/json.h"
#include "base/log.h"

namespace bk::docker {

using boost::json::array;
using boost::json::object;

object buildCreateBody(const CreateContainerRequest& req) {
  object exposed;
  object bindings;
  for (const auto& p : req.Ports) {
    // The key looks like "8080/tcp". An empty protocol becomes tcp, so a port typed "" and one
    // typed "tcp" share a key and the later one wins.
    std::string key = log::Sprintf("%d/%s", p.PrivatePort, p.Type.empty() ? "tcp" : p.Type.c_str());
    exposed[key] = object();
    object b;
    b["HostIp"] = p.IP;
    // HostPort is sent as a string, and a public port of 0 is sent as an empty string rather than
    // "0".
    b["HostPort"] = p.PublicPort == 0 ? std::string() : std::to_string(p.PublicPort);
    bindings[key] = array{std::move(b)};  // a later mapping of the same key replaces it
  }
  array binds;
  for (const auto& v : req.Volumes) {
    if (v.HostPath.empty() || v.ContainerPath.empty()) continue;
    binds.emplace_back(v.HostPath + ":" + v.ContainerPath + ":" + (v.Mode.empty() ? "rw" : v.Mode));
  }

  object host;
  host["Binds"] = std::move(binds);
  host["PortBindings"] = std::move(bindings);
  object restart;
  restart["Name"] = req.RestartPolicy.empty() ? "unless-stopped" : req.RestartPolicy;
  host["RestartPolicy"] = std::move(restart);
  host["Privileged"] = req.Privileged;
  host["Memory"] = req.Memory;
  host["CpuShares"] = req.CPUShares;
  if (!req.NetworkMode.empty()) host["NetworkMode"] = req.NetworkMode;

  object body;
  body["Image"] = req.Image;
  body["Env"] = json::StringList(req.Env);
  body["Cmd"] = json::StringList(req.Command);
  body["Entrypoint"] = json::StringList(req.Entrypoint);
  body["WorkingDir"] = req.WorkingDir;
  body["ExposedPorts"] = std::move(exposed);
  body["Labels"] = OptMap(req.Labels);
  body["HostConfig"] = std::move(host);
  return body;
}

}  // namespace bk::docker
