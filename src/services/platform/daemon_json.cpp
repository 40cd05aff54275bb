/*
 * Loads daemon.json into a JSON object and writes it back formatted. A process-wide mutex is meant
 * to span a caller's read, change and write.
 */
#include "services/platform/daemon_json.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"

namespace bk::platform {

Result<boost::json::object> readDaemonJSON(const std::string& path) {
  auto data = files::ReadFile(path);
  if (!data) {
    // A missing file reads as an empty object, so the first write creates it; other read errors,
    // such as permission denied, are returned.
    if (data.error().Is(ErrorKind::kNotFound)) return boost::json::object{};
    return Fail(data.error());
  }
  if (data->empty()) return boost::json::object{};
  auto doc = json::Parse(*data);
  if (!doc) return Fail(doc.error());
  // A valid JSON array or string is rejected as invalid, naming the kind found.
  if (!doc->is_object()) {
    return Fail(json::UnmarshalText(json::KindName(*doc), "value of type object"),
                ErrorKind::kInvalid);
  }
  return std::move(doc->get_object());
}

bk::Status writeDaemonJSON(const std::string& path, const boost::json::object& config) {
  std::string text = json::MarshalIndent(config, /*sort_keys=*/true);
  text.push_back('\n');
  auto slash = path.rfind('/');
  // slash > 0 skips a file directly under "/", whose parent is the root and needs no creating.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = files::MkdirAll(path.substr(0, slash), 0755); !st) return st;
  }
  // A configuration file that is a symbolic link is replaced at its target,
  // so that the link stays in place.
  std::string target = path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // If realpath fails, as for a dangling link, target stays path and the write goes to path
    // itself.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
  }
  return files::WriteFileAtomic(target, text, 0644);
}

std::mutex& daemonJSONMutex() {
  // A function-local static gives one mutex for the whole process, created on first use.
  static std::mutex mu;
  return mu;
}

}  // namespace bk::platform
