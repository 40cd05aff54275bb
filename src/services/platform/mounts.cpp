/*
 * Reads the mount table into entries, decodes its octal escapes and measures a filesystem with
 * statvfs. parseProcMounts does the splitting apart from the file read, so tests can feed it text
 * directly.
 */
#include "services/platform/mounts.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "base/files.h"
#include "base/strings.h"

namespace bk::platform {

namespace internal {

std::vector<MountEntry> parseProcMounts(std::string_view text) {
  std::vector<MountEntry> out;
  for (const auto& line : str::Split(text, "\n")) {
    auto fields = str::Fields(line);
    // Blank and short lines fall out here, and fields past the fourth (the dump and pass numbers)
    // are dropped.
    if (fields.size() < 4) continue;
    out.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return out;
}

}  // namespace internal

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size();) {
    // A backslash is decoded only when three characters follow it, so a trailing "\04" is copied
    // as is. An unknown code such as \101 copies only the backslash and moves on by one character.
    if (field[i] == '\\' && i + 4 <= field.size()) {
      std::string_view code = field.substr(i + 1, 3);
      char c = 0;
      if (code == "040") c = ' ';
      else if (code == "011") c = '\t';
      else if (code == "012") c = '\n';
      else if (code == "134") c = '\\';
      if (c) {
        out.push_back(c);
        i += 4;
        continue;
      }
    }
    out.push_back(field[i]);
    ++i;
  }
  return out;
}

Result<std::vector<MountEntry>> readMounts(const std::string& mounts_path) {
  auto data = files::ReadFile(mounts_path);
  if (!data) return Fail(data.error());
  return internal::parseProcMounts(*data);
}

Result<FilesystemUsage> filesystemSize(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  FilesystemUsage u;
  // Widening before multiplying keeps the product from wrapping; for 4096-byte blocks and 1000
  // blocks, the result is 4096000 bytes. f_bavail counts the blocks free to unprivileged users.
  u.Total = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_blocks);
  u.Available = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
  return u;
}

}  // namespace bk::platform
