#include "services/compose/command_line.h"

#include <unistd.h>

#include <climits>

#include "base/paths.h"
#include "base/strings.h"

namespace bk::compose {

Result<CommandLine> composeCommandLine(const Store& store, const Project& project,
                                       const std::vector<std::string>& args) {
  auto dir = store.projectDir(project.Name);
  if (!dir) return Fail(dir.error());
  auto files = store.ComposeFilePaths(project);
  if (!files) return Fail(files.error());
  // The tool runs in the project directory and reads -f paths relative to
  // it, so a relative data directory is resolved against ours first.
  std::string cwd;
  if (!files->empty() && !files->front().starts_with("/")) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) cwd = buf;
  }
  CommandLine line{*dir, {"compose"}};
  for (const auto& f : *files) {
    line.args.push_back("-f");
    line.args.push_back(cwd.empty() || f.starts_with("/") ? f : paths::Join(cwd, f));
  }
  // Attached to its option, so that a name such as "--help" is never read
  // as an option of the tool.
  line.args.push_back("--project-name=" + project.Name);
  line.args.insert(line.args.end(), args.begin(), args.end());
  return line;
}

std::vector<std::string> composeLogArgs(const std::string& service, const std::string& tail,
                                        const std::string& since, bool timestamps, bool follow) {
  std::vector<std::string> args = {"logs", "--tail"};
  std::string t = str::TrimSpace(tail);
  args.push_back(t.empty() ? "200" : t);
  std::string s = str::TrimSpace(since);
  if (!s.empty()) {
    args.push_back("--since");
    args.push_back(s);
  }
  if (timestamps) args.push_back("--timestamps");
  if (follow) args.push_back("-f");
  std::string svc = str::TrimSpace(service);
  if (!svc.empty()) {
    // A service name is never an option of the tool.
    if (svc.starts_with("-")) args.push_back("--");
    args.push_back(svc);
  }
  return args;
}

}  // namespace bk::compose
