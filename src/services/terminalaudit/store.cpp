#include "services/terminalaudit/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <memory>
#include <utility>

#include <boost/json/value_from.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"

namespace bk::terminalaudit {
namespace {

constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 500;

// A point in time with nanoseconds, ordered.
using Instant = std::pair<int64_t, int64_t>;  // unix seconds, nanoseconds

// Parses RFC 3339 keeping the fraction of a second.
std::optional<Instant> ParseInstant(std::string_view s) {
  auto secs = timefmt::ParseRFC3339(s);
  if (!secs) return std::nullopt;
  int64_t nanos = 0;
  if (s.size() > 19 && s[19] == '.') {
    int64_t scale = 100000000;
    for (size_t i = 20; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  return Instant{*secs, nanos};
}

std::optional<Error> ContextErr(const ContextPtr& ctx) {
  if (!ctx) return std::nullopt;
  return ctx->Err();
}

// Writes all of data with as few write calls as the kernel allows (one for
// any line on a local file system).
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Appends one whole line to the file opened for appending, `size` bytes long
// before: a line cut short (a full disk) is cut off again, so that the file
// never ends inside a line; after a file that does (a crash in the middle of
// an append) the line starts on a line of its own.
Status AppendLine(int fd, off_t size, std::string_view line, const std::string& path) {
  std::string fresh;
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') {
    fresh.reserve(line.size() + 1);
    fresh.push_back('\n');
    fresh.append(line);
    line = fresh;
  }
  auto st = WriteAll(fd, line, path);
  if (!st) (void)::ftruncate(fd, size);
  return st;
}

// The longest text kept of one field of an event.
constexpr size_t kMaxFieldBytes = 4096;

// s cut to at most max bytes, never inside a UTF-8 sequence.
std::string CutUTF8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string Store::Path() const {
  if (data_dir_.empty()) return "";
  std::string dir = data_dir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return "/state/terminal-audit.jsonl";
  return dir + "/state/terminal-audit.jsonl";
}

Status Store::Append(const ContextPtr& ctx, Event e) const {
  if (auto err = ContextErr(ctx)) return Fail(*err);
  if (data_dir_.empty()) return {};
  const auto now = Clock::now();
  if (e.Event == "deny" && !refusals_->Allow(AddressOf(e.Remote), now)) {
    uint64_t held = 0;
    if (dropped_log_->Allow(now, &held)) {
      log::Printf("terminal audit: refusals over %d a minute from one address are not recorded (remote=%s)",
                  kRefusalsPerWindow, CutUTF8(AddressOf(e.Remote), 64).c_str());
    }
    return {};
  }
  auto st = write(std::move(e));
  if (!st) {
    uint64_t held = 0;
    if (failure_log_->Allow(now, &held)) {
      log::Printf("terminal audit write failed: %s (%llu earlier failures not logged)", st.error().message.c_str(),
                  static_cast<unsigned long long>(held));
    }
  }
  return st;
}

Status Store::write(Event e) const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t nanos_total = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t secs = nanos_total / 1000000000;
  int64_t nanos = nanos_total % 1000000000;
  if (e.Timestamp.empty()) e.Timestamp = timefmt::FormatRFC3339UTC(secs);
  if (e.ID.empty()) e.ID = timefmt::FormatCompactUTC(secs, nanos);

  // Fields an outsider can choose (the container id of the path, a refused
  // command) are cut so that every line stays readable.
  for (std::string* field : {&e.ContainerID, &e.Remote, &e.Message}) {
    *field = CutUTF8(std::move(*field), kMaxFieldBytes);
  }
  // A refused command is the outsider's text: a short prefix is enough.
  e.Command = CutUTF8(std::move(e.Command), kMaxCommandBytes);
  if (e.Event == "deny") e.Message = CutUTF8(std::move(e.Message), kMaxRefusalMessageBytes);
  std::string line = json::Marshal(boost::json::value_from(e));
  line.push_back('\n');

  std::string path = Path();
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = files::MkdirAll(dir, 0755); !st) return st;

  std::lock_guard lock(*append_mu_);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) + line.size() > rotate_bytes_) {
    // The log lives on a router's flash: keep one older file, no more.
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return Fail(PathError("rename", path, errno));
    UniqueFd fresh(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fresh.ok()) return Fail(PathError("open", path, errno));
    return AppendLine(fresh.get(), 0, line, path);
  }
  return AppendLine(fd.get(), st.st_size, line, path);
}

Result<std::vector<Event>> Store::List(const ContextPtr& ctx, std::string_view container_id,
                                       std::string_view event, std::string_view since,
                                       int64_t limit) const {
  if (auto err = ContextErr(ctx)) return Fail(*err);
  std::vector<Event> out;
  if (data_dir_.empty()) return out;

  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  std::optional<Instant> since_at;
  if (std::string s = str::TrimSpace(since); !s.empty()) since_at = ParseInstant(s);

  std::deque<Event> kept;
  auto consider = [&](std::string_view text) {
    auto ev = EventFromJSON(text);
    if (!ev) return;
    if (!container_id.empty() && container_id != ev->ContainerID) return;
    if (!event.empty() && event != ev->Event) return;
    if (since_at) {
      auto at = ParseInstant(ev->Timestamp);
      if (at && *at < *since_at) return;
    }
    kept.push_back(std::move(*ev));
    if (kept.size() > static_cast<size_t>(limit)) kept.pop_front();
  };

  // The rotated file holds the older events.
  std::string path = Path();
  for (const std::string& file : {path + ".1", path}) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.ok()) {
      if (errno == ENOENT) continue;
      return Fail(PathError("open", file, errno));
    }
    // A line that is too long or not an event is skipped; the rest is read.
    lines::Splitter splitter(kMaxLineBytes - 1, lines::Overlong::kSkip);
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("read", file, errno));
      if (n == 0) break;
      (void)splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), consider);
      if (auto err = ContextErr(ctx)) return Fail(*err);
    }
    splitter.Finish(consider);
  }

  out.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  return out;
}

}  // namespace bk::terminalaudit
