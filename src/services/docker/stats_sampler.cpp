#include "services/docker/stats_sampler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "services/docker/engine_calls.h"
#include "services/docker/engine_client.h"
#include "services/docker/fields.h"

namespace bk::docker {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxLine = 256 * 1024;     // one statistics document or event
constexpr size_t kReadsPerWake = 8;         // reads of one stream before the others get their turn
constexpr auto kReadyWithin = 2500ms;       // a stream with one reading counts as ready after this
constexpr auto kGiveUpAfter = 8s;           // a stream with no reading gets an error record
constexpr auto kRetryAfter = 2s;            // before a failed stream or event stream is opened again
constexpr auto kSecondShotAfter = 500ms;    // between the two one-shot readings of a new container
constexpr auto kFillLimit = 10s;            // the longest a caller waits for the first fill

// One streamed Engine answer whose body is lines of JSON, read without
// waiting whenever its connection has bytes.
class Feed {
 public:
  enum class State { kOpen, kEnded, kFailed };

  explicit Feed(std::unique_ptr<net::Conn> conn) : conn_(std::move(conn)) {
    parser_.header_limit(64 * 1024);
    parser_.body_limit(boost::none);
    parser_.eager(true);
  }

  int Fd() const { return conn_->PollFd(); }
  short Events() const { return wait_ ? wait_ : POLLIN; }

  // Reads what arrived and hands each whole line of a successful answer to
  // on_line. kFailed sets error.
  State Pump(char* scratch, size_t size, const std::function<void(std::string_view)>& on_line, std::string* error) {
    for (size_t round = 0; round < kReadsPerWake; ++round) {
      auto got = conn_->ReadNow(scratch, size, &wait_);
      if (!got) {
        *error = got.error().message;
        return State::kFailed;
      }
      if (wait_) return State::kOpen;
      if (*got == 0) {
        boost::beast::error_code ec;
        if (parser_.is_header_done() && !parser_.is_done()) parser_.put_eof(ec);
        if (!parser_.is_header_done() || !parser_.is_done() || ec) {
          *error = "unexpected EOF";
          return State::kFailed;
        }
        return Finish(error);
      }
      in_.append(scratch, *got);
      while (!in_.empty() && !parser_.is_done()) {
        boost::beast::error_code ec;
        size_t used = parser_.put(boost::asio::buffer(in_), ec);
        in_.erase(0, used);
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          *error = "cannot read the Docker Engine's answer: " + ec.message();
          return State::kFailed;
        }
        if (used == 0) break;
      }
      if (parser_.is_header_done()) {
        std::string& body = parser_.get().body();
        if (parser_.get().result_int() != 200) {
          if (body.size() > 64 * 1024) body.resize(64 * 1024);
          if (!parser_.is_done()) continue;
          return Finish(error);
        }
        line_.append(body);
        body.clear();
        size_t start = 0;
        for (size_t nl; (nl = line_.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view l(line_.data() + start, nl - start);
          if (!str::TrimSpace(l).empty()) on_line(l);
        }
        line_.erase(0, start);
        if (line_.size() > kMaxLine) {
          *error = "the Docker Engine sent a line longer than 256 KiB";
          return State::kFailed;
        }
      }
      if (parser_.is_done()) {
        // The last line of a whole answer may end without a line end.
        if (parser_.get().result_int() == 200 && !str::TrimSpace(line_).empty()) on_line(line_);
        line_.clear();
        return Finish(error);
      }
    }
    return State::kOpen;
  }

 private:
  State Finish(std::string* error) {
    if (!parser_.is_header_done()) {
      *error = "unexpected EOF";
      return State::kFailed;
    }
    int status = static_cast<int>(parser_.get().result_int());
    if (status == 200) return State::kEnded;
    std::string message = str::TrimSpace(parser_.get().body());
    if (auto doc = json::Parse(message); doc && doc->is_object()) {
      message = str::TrimSpace(json::GetString(doc->get_object(), "message"));
    }
    *error = message.empty() ? log::Sprintf("the Docker Engine answered %d", status)
                             : "Error response from daemon: " + message;
    return State::kFailed;
  }

  std::unique_ptr<net::Conn> conn_;
  bhttp::response_parser<bhttp::string_body> parser_;
  std::string in_;    // bytes not parsed yet (part of a chunk header)
  std::string line_;  // the start of a line not ended yet
  short wait_ = 0;
};

size_t StreamLimit() {
  struct rlimit rl{};
  size_t limit = StatsSampler::kMaxStreams;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Each stream holds two descriptors, and two more while its first
    // one-shot reading is asked for; a third of the limit stays for the rest.
    size_t room = static_cast<size_t>(rl.rlim_cur) / 6;
    limit = std::min(limit, room);
  }
  return limit;
}

}  // namespace

struct StatsSampler::Impl {
  // What the sampler knows of one running container.
  struct Entry {
    std::string name;
    std::optional<ContainerStats> latest, previous;
    int readings = 0;
    bool cpu_measured = false;       // the latest reading's CPU share covers a time span
    std::optional<boost::json::object> last_cpu;  // "cpu_stats" of the latest reading
    std::string error;               // why it has no reading (the last failure)
    Clock::time_point since;         // when it was asked for or its stream opened
    Clock::time_point first_at{};    // when its first reading came
    Clock::time_point retry_at{};    // a failed stream opens again from then
    bool streaming = false;          // the sampler thread has a stream for it
    bool over_limit = false;         // beyond the stream limit
  };

  mutable std::mutex mu;
  std::condition_variable cv;                 // readings, failures and the list
  std::map<std::string, Entry> entries;       // guarded by mu: by container ID
  bool listed = false;                        // guarded by mu: the running containers are known
  std::string engine_error;                   // guarded by mu: why the Engine cannot be watched
  Clock::time_point last_watch{};             // guarded by mu
  bool running = false;                       // guarded by mu: the thread runs
  bool stopping = false;                      // guarded by mu
  size_t streams = 0;                         // guarded by mu
  Thread thread;
  int wake_fd = -1;
  size_t stream_limit = StreamLimit();

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // A watcher came: the thread runs. Called with mu held.
  void TouchLocked(std::unique_lock<std::mutex>& lock) {
    last_watch = Clock::now();
    if (running || stopping) return;
    if (thread.joinable()) thread.join();  // it has left its last lock
    running = true;
    listed = false;
    engine_error.clear();
    auto started = Thread::Start([this] { Run(); });
    if (!started) {
      running = false;
      engine_error = "no thread to be had for the statistics";
      return;
    }
    thread = std::move(*started);
  }

  bool Ready(const Entry& e, Clock::time_point now) const {
    return e.cpu_measured || e.readings >= 2 || !e.error.empty() || e.over_limit ||
           (e.readings >= 1 && now - e.first_at >= kReadyWithin) || now - e.since >= kGiveUpAfter;
  }

  void Run();
  void Watch();  // until nobody watched for kIdleAfter, or the sampler stops
  void Reading(const std::string& id, std::string_view line);
  void Event(std::string_view line, bool* changed);
};

void StatsSampler::Impl::Reading(const std::string& id, std::string_view line) {
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return;
  auto& o = doc->get_object();
  std::lock_guard lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return;
  Entry& e = it->second;
  // A reading without a previous one to measure the CPU share against (a
  // one-shot reading, a stream's first) is measured against the latest
  // reading kept, when that was read before it.
  const auto* pre = json::GetObject(o, "precpu_stats");
  const auto* cpu = json::GetObject(o, "cpu_stats");
  bool measured = pre && json::GetUint(*pre, "system_cpu_usage") != 0;
  // One read before the latest kept (a one-shot answer that came late) is
  // of no use.
  if (cpu && e.last_cpu && json::GetUint(*cpu, "system_cpu_usage") <= json::GetUint(*e.last_cpu, "system_cpu_usage")) {
    return;
  }
  // A copy: adding "precpu_stats" below may move every member of `o`.
  std::optional<boost::json::object> current;
  if (cpu) current = *cpu;
  cpu = nullptr;
  if (!measured && e.last_cpu && current &&
      json::GetUint(*current, "system_cpu_usage") > json::GetUint(*e.last_cpu, "system_cpu_usage")) {
    o["precpu_stats"] = std::move(*e.last_cpu);
    measured = true;
  }
  e.last_cpu = std::move(current);
  ContainerStats s = mapContainerStats(o, timefmt::NowUnix());
  e.cpu_measured = measured;
  if (s.ID.empty()) s.ID = id;
  if (s.Name.empty()) s.Name = e.name;
  else e.name = s.Name;
  e.previous = std::move(e.latest);
  e.latest = std::move(s);
  e.error.clear();
  if (e.readings == 0) e.first_at = Clock::now();
  if (++e.readings <= 2 || measured) cv.notify_all();
}

void StatsSampler::Impl::Event(std::string_view line, bool* changed) {
  auto doc = json::Parse(line);
  if (!doc || !doc->is_object()) return;
  const auto& o = doc->get_object();
  std::string type = json::GetString(o, "Type");
  if (!type.empty() && type != "container") return;
  std::string action = json::GetString(o, "Action");
  if (action.empty()) action = json::GetString(o, "status");
  std::string id;
  std::string name;
  if (const auto* actor = json::GetObject(o, "Actor")) {
    id = json::GetString(*actor, "ID");
    if (const auto* attrs = json::GetObject(*actor, "Attributes")) name = json::GetString(*attrs, "name");
  }
  if (id.empty()) id = json::GetString(o, "id");
  if (id.empty()) return;
  std::lock_guard lock(mu);
  if (action == "start") {
    auto [it, added] = entries.try_emplace(id);
    if (added) {
      it->second.name = name;
      it->second.since = Clock::now();
      *changed = true;
    }
  } else if (action == "die" || action == "destroy" || action == "stop" || action == "kill") {
    // A kill need not end the container; its stream ends when it does.
    if (action == "kill") return;
    if (entries.erase(id)) *changed = true;
  } else if (action == "rename" && entries.count(id)) {
    entries[id].name = name;
  }
}

void StatsSampler::Impl::Watch() {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::unique_ptr<EngineClient> client;
  std::unique_ptr<Feed> events;
  std::map<std::string, std::unique_ptr<Feed>> feeds;  // by container ID
  // The first figures of a container come from two one-shot readings half
  // a second apart, which the Engine answers at once (its streams send
  // their first reading only at its next collection of all containers).
  std::map<std::string, std::unique_ptr<Feed>> shots;  // by container ID
  std::map<std::string, Clock::time_point> second_shots;  // when the second is due
  Clock::time_point events_retry{};
  std::vector<char> scratch(64 * 1024);
  std::vector<struct pollfd> fds;
  std::vector<std::string> ids;

  auto drop_all = [&](const std::string& why) {
    feeds.clear();
    shots.clear();
    second_shots.clear();
    events.reset();
    client.reset();
    std::lock_guard lock(mu);
    for (auto& [id, e] : entries) e.streaming = false;
    streams = 0;
    listed = false;
    engine_error = why;
    cv.notify_all();
  };

  for (;;) {
    auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      if (stopping || now - last_watch >= kIdleAfter) break;
    }

    // The event stream first, then the list: a container that starts in
    // between is in one of them.
    if (!events && now >= events_retry) {
      auto c = Connect(ctx);
      std::string why;
      if (c) {
        client = std::move(*c);
        auto conn = client->SendGet(ctx, "/events", {{"filters", R"({"type":["container"]})"}});
        if (conn) {
          events = std::make_unique<Feed>(std::move(*conn));
          auto list = client->DoJSON(ctx, "GET", "/containers/json");
          if (list && list->is_array()) {
            std::lock_guard lock(mu);
            std::map<std::string, Entry> fresh;
            for (const auto& v : list->get_array()) {
              if (!v.is_object()) continue;
              Container c = mapContainer(v.get_object());
              auto old = entries.find(c.ID);
              Entry e = old != entries.end() ? std::move(old->second) : Entry{};
              if (old == entries.end()) e.since = now;
              e.name = c.Name;
              fresh[c.ID] = std::move(e);
            }
            entries = std::move(fresh);
            listed = true;
            engine_error.clear();
            cv.notify_all();
          } else {
            why = list ? "cannot read the Docker Engine's list of containers" : list.error().message;
            events.reset();
          }
        } else {
          why = conn.error().message;
        }
      } else {
        why = c.error().message;
      }
      if (!events) {
        drop_all(why);
        events_retry = now + kRetryAfter;
      }
    }

    // Streams for the containers that have none; none for those gone.
    if (events) {
      std::vector<std::string> to_open, shots_wanted;
      {
        std::lock_guard lock(mu);
        for (auto it = feeds.begin(); it != feeds.end();) {
          if (!entries.count(it->first)) it = feeds.erase(it);
          else ++it;
        }
        // A measured reading is all the one-shot answers were for.
        for (auto it = shots.begin(); it != shots.end();) {
          auto e = entries.find(it->first);
          if (e == entries.end() || e->second.cpu_measured) it = shots.erase(it);
          else ++it;
        }
        for (auto it = second_shots.begin(); it != second_shots.end();) {
          auto e = entries.find(it->first);
          if (e == entries.end() || e->second.cpu_measured) {
            it = second_shots.erase(it);
          } else if (now >= it->second && !shots.count(it->first)) {
            shots_wanted.push_back(it->first);
            it = second_shots.erase(it);
          } else {
            ++it;
          }
        }
        size_t open = feeds.size();
        for (auto& [id, e] : entries) {
          if (feeds.count(id)) continue;
          e.streaming = false;
          if (now < e.retry_at) continue;
          if (open + to_open.size() >= stream_limit) {
            e.over_limit = true;
            e.error = log::Sprintf("not sampled: more than %zu running containers are watched", stream_limit);
            continue;
          }
          e.over_limit = false;
          to_open.push_back(id);
        }
      }
      for (const auto& id : to_open) {
        auto conn = client->SendGet(ctx, "/containers/" + Segment(id) + "/stats", {{"stream", "1"}});
        std::lock_guard lock(mu);
        auto it = entries.find(id);
        if (it == entries.end()) continue;
        if (!conn) {
          it->second.error = conn.error().message;
          it->second.retry_at = now + kRetryAfter;
          cv.notify_all();
          continue;
        }
        feeds[id] = std::make_unique<Feed>(std::move(*conn));
        it->second.streaming = true;
        if (it->second.readings == 0) {
          it->second.since = now;
          shots_wanted.push_back(id);
        }
      }
      for (const auto& id : shots_wanted) {
        auto conn = client->SendGet(ctx, "/containers/" + Segment(id) + "/stats",
                                    {{"stream", "0"}, {"one-shot", "true"}});
        if (conn) shots[id] = std::make_unique<Feed>(std::move(*conn));
      }
      shots_wanted.clear();
      std::lock_guard lock(mu);
      streams = feeds.size();
    }

    fds.clear();
    ids.clear();
    fds.push_back({wake_fd, POLLIN, 0});
    if (events) fds.push_back({events->Fd(), events->Events(), 0});
    for (auto& [id, f] : feeds) {
      fds.push_back({f->Fd(), f->Events(), 0});
      ids.push_back(id);
    }
    size_t first_shot = fds.size();
    for (auto& [id, f] : shots) {
      fds.push_back({f->Fd(), f->Events(), 0});
      ids.push_back(id);
    }
    int timeout = 500;
    for (const auto& [id, at] : second_shots) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
      timeout = std::clamp(static_cast<int>(ms) + 1, 0, timeout);
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) {
      drop_all("poll: " + std::string(std::strerror(errno)));
      events_retry = Clock::now() + kRetryAfter;
      continue;
    }
    if (r <= 0) continue;
    if (fds[0].revents) {
      uint64_t n;
      (void)!::read(wake_fd, &n, sizeof n);
    }
    size_t first_feed = 1;
    if (events) {
      first_feed = 2;
      if (fds[1].revents) {
        std::string why;
        bool changed = false;
        auto st = events->Pump(scratch.data(), scratch.size(),
                               [&](std::string_view l) { Event(l, &changed); }, &why);
        if (st != Feed::State::kOpen) {
          drop_all(why.empty() ? "the Docker Engine ended its event stream" : why);
          events_retry = Clock::now() + kRetryAfter;
          continue;
        }
      }
    }
    for (size_t i = first_shot; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const std::string& id = ids[i - first_feed];
      auto it = shots.find(id);
      if (it == shots.end()) continue;
      std::string why;
      bool first = false;
      auto st = it->second->Pump(scratch.data(), scratch.size(), [&](std::string_view l) {
        Reading(id, l);
        std::lock_guard lock(mu);
        auto e = entries.find(id);
        first = e != entries.end() && !e->second.cpu_measured;
      }, &why);
      if (st == Feed::State::kOpen) continue;
      shots.erase(it);
      if (first) second_shots[id] = Clock::now() + kSecondShotAfter;
    }
    for (size_t i = first_feed; i < first_shot; ++i) {
      if (!fds[i].revents) continue;
      const std::string& id = ids[i - first_feed];
      auto it = feeds.find(id);
      if (it == feeds.end()) continue;
      std::string why;
      auto st = it->second->Pump(scratch.data(), scratch.size(),
                                 [&](std::string_view l) { Reading(id, l); }, &why);
      if (st == Feed::State::kOpen) continue;
      feeds.erase(it);
      std::lock_guard lock(mu);
      auto e = entries.find(id);
      if (e == entries.end()) continue;
      // The container stopped (its event follows) or the stream broke: it
      // is opened again in a moment while the container runs.
      e->second.streaming = false;
      e->second.retry_at = Clock::now() + kRetryAfter;
      if (st == Feed::State::kFailed && e->second.readings == 0) e->second.error = why;
      cv.notify_all();
    }
  }

  ctx->Cancel();
  feeds.clear();
  shots.clear();
  second_shots.clear();
  events.reset();
  client.reset();
}

void StatsSampler::Impl::Run() {
  for (;;) {
    Watch();
    std::lock_guard lock(mu);
    // A watcher that came while everything closed finds it open again.
    if (!stopping && Clock::now() - last_watch < kIdleAfter) continue;
    entries.clear();
    listed = false;
    streams = 0;
    running = false;
    cv.notify_all();
    return;
  }
}

StatsSampler::StatsSampler() : impl_(std::make_unique<Impl>()) {
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StatsSampler::~StatsSampler() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  if (impl_->wake_fd >= 0) impl_->Wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

size_t StatsSampler::Streams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->streams;
}

Result<DockerStats> StatsSampler::All(const ContextPtr& ctx, const std::vector<Container>& running) {
  if (impl_->wake_fd < 0) return Fail("eventfd: cannot watch the statistics");
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.TouchLocked(lock);
  // Containers the list names and the sampler does not know yet (their
  // start event is on its way) are taken on now.
  bool added = false;
  auto now = Clock::now();
  for (const auto& c : running) {
    auto [it, fresh] = m.entries.try_emplace(c.ID);
    if (fresh) {
      it->second.name = c.Name;
      it->second.since = now;
      added = true;
    }
  }
  if (added) m.Wake();
  auto limit = Clock::now() + kFillLimit;
  for (;;) {
    if (ctx) {
      if (auto e = ctx->Err()) return Fail(*e);
    }
    now = Clock::now();
    bool ready = m.listed || now >= limit;
    for (const auto& c : running) {
      auto it = m.entries.find(c.ID);
      if (it != m.entries.end() && !m.Ready(it->second, now) && now < limit) ready = false;
    }
    if (ready) break;
    if (!m.running || (!m.listed && !m.engine_error.empty())) break;
    m.cv.wait_for(lock, 100ms);
  }

  std::vector<ContainerStats> out;
  out.reserve(running.size());
  for (const auto& c : running) {
    auto it = m.entries.find(c.ID);
    if (it != m.entries.end() && it->second.latest) {
      ContainerStats s = *it->second.latest;
      s.ID = c.ID;
      if (s.Name.empty()) s.Name = c.Name;
      out.push_back(std::move(s));
      continue;
    }
    ContainerStats s;
    s.ID = c.ID;
    s.Name = c.Name;
    s.Timestamp = timefmt::FormatRFC3339UTC(timefmt::NowUnix());
    if (it != m.entries.end() && !it->second.error.empty()) s.Error = it->second.error;
    else if (!m.engine_error.empty()) s.Error = m.engine_error;
    else s.Error = "no figures from the Docker Engine yet";
    out.push_back(std::move(s));
  }
  return buildDockerStats(std::move(out), timefmt::NowUnixMillis());
}

Result<std::optional<ContainerStats>> StatsSampler::One(const ContextPtr& ctx, const std::string& ref) {
  if (impl_->wake_fd < 0) return std::optional<ContainerStats>();
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  m.TouchLocked(lock);
  auto limit = Clock::now() + kFillLimit;
  auto find = [&]() -> std::map<std::string, Impl::Entry>::iterator {
    auto it = m.entries.find(ref);
    if (it != m.entries.end()) return it;
    auto found = m.entries.end();
    for (auto i = m.entries.begin(); i != m.entries.end(); ++i) {
      if (i->second.name == ref || (ref.starts_with('/') && ref.substr(1) == i->second.name)) return i;
      if (!ref.empty() && i->first.starts_with(ref)) {
        if (found != m.entries.end()) return m.entries.end();  // ambiguous: the Engine words it
        found = i;
      }
    }
    return found;
  };
  for (;;) {
    if (ctx) {
      if (auto e = ctx->Err()) return Fail(*e);
    }
    auto now = Clock::now();
    // Not watching (the Engine cannot be reached): the caller asks the
    // Engine itself, and its error says why.
    if (!m.running || now >= limit || (!m.listed && !m.engine_error.empty())) {
      return std::optional<ContainerStats>();
    }
    if (m.listed) {
      auto it = find();
      if (it == m.entries.end()) return std::optional<ContainerStats>();
      if (m.Ready(it->second, now)) {
        if (!it->second.latest) return std::optional<ContainerStats>();  // the Engine's own answer says why
        ContainerStats s = *it->second.latest;
        if (s.ID.empty()) s.ID = it->first;
        return std::optional<ContainerStats>(std::move(s));
      }
    }
    m.cv.wait_for(lock, 100ms);
  }
}

}  // namespace bk::docker
