/*
 * Resolve turns a host and port into connectable endpoints: a literal IP is parsed directly, then
 * the hosts file is searched, then localhost names fall back to the loopback addresses, and only
 * then AskDNS runs. AskDNS parses resolv.conf, builds a fresh c-ares channel configured entirely
 * from it, starts one getaddrinfo query and drives it with its own poll loop. The query's callback
 * fills a Lookup on AskDNS's stack through a void pointer. The loop ends when that callback marks
 * it done, or when the context, cancel_fd or deadline stops it first. ParseResolvConf and
 * HostsLookup only parse text and touch no files.
 */
#include "base/net/resolve.h"

#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace bk::net {
namespace {

// Read limits handed to files::ReadFile: 8 MiB for the hosts file, 64 KiB for resolv.conf.
constexpr size_t kHostsFileLimit = 8u << 20;
constexpr size_t kResolvConfLimit = 64u << 10;
// The C library's limits: three name servers, six search domains.
constexpr size_t kMaxServers = 3;
constexpr size_t kMaxSearch = 6;
// The port given to resolv.conf servers, whose lines carry none.
constexpr uint16_t kDNSPort = 53;

// An IP address ("10.0.0.1", "fe80::1%eth0") with the port; none for a name.
std::optional<Endpoint> ParseIP(const std::string& host, uint16_t port) {
  // IPv4 is tried first. For IPv6, a zone after "%" is taken as an interface name or, failing
  // that, as an interface number: "fe80::1%2" gets scope 2. A zone that is neither makes the whole
  // string a name (nullopt).
  Endpoint ep;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ep.addr);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    ep.len = sizeof(sockaddr_in);
    return ep;
  }
  std::string ip = host, zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    ip = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
  if (::inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
  if (!zone.empty()) {
    unsigned index = ::if_nametoindex(zone.c_str());
    if (index == 0) {
      auto n = str::ParseUint(zone, 32);
      if (!n) return std::nullopt;
      index = static_cast<unsigned>(*n);
    }
    in6->sin6_scope_id = index;
  }
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  ep.len = sizeof(sockaddr_in6);
  return ep;
}

// The trailing dot is dropped and case is ignored, so "LocalHost." and "a.localhost" match, while
// "localhost.com" does not.
bool IsLocalhost(const std::string& name) {
  std::string n = str::ToLower(str::TrimSuffix(name, "."));
  return n == "localhost" || n.ends_with(".localhost");
}

// c-ares opens its sockets through these, so that they are close-on-exec and
// a write to a closed TCP connection does not raise SIGPIPE.
ares_socket_t OpenSocket(int domain, int type, int protocol, void*) {
  // SOCK_NONBLOCK is added as well, since the poll loop in AskDNS waits on these sockets instead
  // of blocking in them.
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int CloseSocket(ares_socket_t fd, void*) { return ::close(fd); }
int ConnectSocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void*) {
  return ::connect(fd, sa, len);
}
ares_ssize_t RecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                      ares_socklen_t* from_len, void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}
ares_ssize_t SendV(ares_socket_t fd, const iovec* iov, int n, void*) {
  // MSG_NOSIGNAL here is what keeps a write to a closed TCP connection from raising SIGPIPE.
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(n);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}
// Positional, in the struct's order: open, close, connect, recvfrom, sendv.
constexpr ares_socket_functions kSocketFunctions = {OpenSocket, CloseSocket, ConnectSocket, RecvFrom,
                                                    SendV};

Status InitLibrary() {
  // The library is set up once per process; a failed setup is remembered and reported on every
  // later call, with no retry.
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ::ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) return Fail(std::string("c-ares: ") + ::ares_strerror(status));
  return {};
}

// "IP:PORT" items for c-ares: resolv.conf's servers take port 53; IPv6
// addresses with a zone are left out (c-ares cannot reach them).
std::string ServerList(const std::vector<std::string>& servers, bool with_ports) {
  std::vector<std::string> items;
  for (const auto& s : servers) {
    if (with_ports) {
      items.push_back(s);
      continue;
    }
    auto ep = ParseIP(s, kDNSPort);
    if (!ep || s.find('%') != std::string::npos) continue;
    items.push_back(ep->Family() == AF_INET6 ? "[" + s + "]:53" : s + ":53");
  }
  return str::Join(items, ",");
}

// Owns one c-ares channel and destroys it when the Channel goes.
class Channel {
 public:
  ~Channel() {
    if (ch_) ::ares_destroy(ch_);
  }
  ares_channel get() const { return ch_; }

  // A channel that asks DNS only, configured wholly from conf, so that c-ares
  // reads no file of its own.
  Status Init(const internal::ResolvConf& conf, const std::string& servers_csv) {
    if (auto st = InitLibrary(); !st) return st;
    // Pointers into conf.search's strings; they are only needed during ares_init_options.
    std::vector<char*> domains;
    for (const auto& d : conf.search) domains.push_back(const_cast<char*>(d.c_str()));
    // A loopback server is given only so that c-ares takes servers from the options; the real list
    // replaces it at the servers CSV call below.
    in_addr placeholder{};
    placeholder.s_addr = htonl(INADDR_LOOPBACK);
    // "b" lookups means DNS only, with no hosts file read by c-ares.
    char lookups[] = "b";
    ares_options o{};
    o.flags = 0;
    // Seconds become milliseconds: timeout:3 gives 3000. Zero or negative values are raised to
    // 1000, and tries to 1.
    o.timeout = std::max(1, conf.timeout_seconds) * 1000;
    o.tries = std::max(1, conf.attempts);
    o.ndots = std::max(0, conf.ndots);
    o.servers = &placeholder;
    o.nservers = 1;
    o.domains = domains.empty() ? nullptr : domains.data();
    o.ndomains = static_cast<int>(domains.size());
    o.lookups = lookups;
    o.sortlist = nullptr;
    o.nsort = 0;
    // Every option is in the mask, so c-ares takes nothing from its own configuration sources;
    // rotate picks between ROTATE and NOROTATE.
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SERVERS |
               ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST |
               (conf.rotate ? ARES_OPT_ROTATE : ARES_OPT_NOROTATE);
    int rc = ::ares_init_options(&ch_, &o, mask);
    if (rc != ARES_SUCCESS) {
      // Cleared so that the destructor does not destroy a channel that was never made.
      ch_ = nullptr;
      return Fail(std::string("c-ares: ") + ::ares_strerror(rc));
    }
    ::ares_set_socket_functions(ch_, &kSocketFunctions, nullptr);
    rc = ::ares_set_servers_ports_csv(ch_, servers_csv.c_str());
    // On this failure ch_ stays set and is destroyed by ~Channel.
    if (rc != ARES_SUCCESS) return Fail("bad name server list \"" + servers_csv + "\"");
    return {};
  }

 private:
  ares_channel ch_ = nullptr;
};

// Shared with OnResult through the callback's arg pointer. done ends AskDNS's loop; port is
// stamped onto every address.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<Endpoint> v4, v6;
  uint16_t port = 0;
};

// The query had no service, so each address gets the port here. Nodes of other families, or with a
// too-short ai_addrlen, are skipped. The callback also runs on ares_cancel, after the loop has
// ended.
void OnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      Endpoint ep;
      if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
        std::memcpy(&ep.addr, n->ai_addr, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in*>(&ep.addr)->sin_port = htons(l->port);
        ep.len = sizeof(sockaddr_in);
        l->v4.push_back(ep);
      } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
        std::memcpy(&ep.addr, n->ai_addr, sizeof(sockaddr_in6));
        reinterpret_cast<sockaddr_in6*>(&ep.addr)->sin6_port = htons(l->port);
        ep.len = sizeof(sockaddr_in6);
        l->v6.push_back(ep);
      }
    }
  }
  if (res) ::ares_freeaddrinfo(res);
}

// Common c-ares codes become fixed phrases; any other code is c-ares's own message in lower case.
std::string StatusText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return "no such host";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EBADRESP:
    case ARES_EFORMERR:
      return "server misbehaving";
    case ARES_ECONNREFUSED:
      return "connection refused";
    default:
      return str::ToLower(::ares_strerror(status));
  }
}

Result<std::vector<Endpoint>> AskDNS(const ContextPtr& ctx, const std::string& host, uint16_t port,
                                     const ResolveOptions& opts) {
  std::string prefix = "lookup " + host + ": ";
  internal::ResolvConf conf;
  // A missing or unreadable resolv.conf leaves the ResolvConf defaults, with no error.
  if (auto text = files::ReadFile(opts.paths.resolv_conf, kResolvConfLimit)) {
    conf = internal::ParseResolvConf(*text);
  }
  bool own_servers = !opts.servers.empty();
  std::string csv = ServerList(own_servers ? opts.servers : conf.servers, own_servers);
  if (csv.empty()) csv = "127.0.0.1:53";

  Channel channel;
  if (auto st = channel.Init(conf, csv); !st) return Fail(st.error().Wrap("lookup " + host));

  // The context's end wakes the wait through its own descriptor.
  UniqueFd ctx_fd;
  Context::Registration on_done;
  if (ctx) {
    ctx_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ctx_fd.ok()) return Fail(prefix + "eventfd: " + ErrnoText(errno));
    on_done = ctx->OnDone([fd = ctx_fd.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  Lookup lookup;
  lookup.port = port;
  ares_addrinfo_hints hints{};
  // AF_UNSPEC asks for both families; NOSORT keeps the servers' order within each family.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  ::ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, OnResult, &lookup);

  std::optional<Error> stopped;
  // The callback can run before ares_getaddrinfo returns, in which case this loop never starts.
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Rebuilt on every pass, because c-ares opens and closes sockets as the query moves between
    // servers and tries.
    int bits = ::ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
      if (events) fds.push_back({socks[i], events, 0});
    }
    // The wake-up descriptors follow the sockets, so cancel_fd sits at index n_socks.
    size_t n_socks = fds.size();
    if (opts.cancel_fd >= 0) fds.push_back({opts.cancel_fd, POLLIN, 0});
    if (ctx_fd.ok()) fds.push_back({ctx_fd.get(), POLLIN, 0});

    timeval tv{};
    timeval* next = ::ares_timeout(channel.get(), nullptr, &tv);
    // The next c-ares timer is rounded up to whole milliseconds (1500 us gives 2 ms); -1 waits
    // without limit. The deadline caps it: a 5000 ms timer with 1200 ms left waits 1200 ms.
    int64_t wait_ms = next ? int64_t(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000 : -1;
    if (opts.deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(opts.deadline -
                                                                       std::chrono::steady_clock::now())
                      .count();
      left = std::max<int64_t>(0, left);
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    // Capped at 2^30 ms so that the wait fits poll's int.
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait_ms, 1 << 30)));
    // EINTR is not an error; it falls through to the timer processing below.
    if (r < 0 && errno != EINTR) {
      stopped = Error(prefix + "poll: " + ErrnoText(errno));
      break;
    }
    // After each wake-up the checks run in order: context, then cancel_fd, then deadline, before
    // any c-ares work.
    if (ctx && ctx->Done()) {
      stopped = ctx->Err()->Wrap("lookup " + host);
      break;
    }
    if (opts.cancel_fd >= 0 && fds[n_socks].revents) {
      stopped = Error(prefix + "operation was canceled", ErrorKind::kCanceled);
      break;
    }
    if (std::chrono::steady_clock::now() >= opts.deadline) {
      stopped = Error(prefix + "i/o timeout", ErrorKind::kDeadline);
      break;
    }
    // On a time-out, or EINTR, passing no sockets lets c-ares handle expired timers and resend.
    if (r <= 0) {
      ::ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (size_t i = 0; i < n_socks && !lookup.done; ++i) {
      short ev = fds[i].revents;
      if (!ev) continue;
      ::ares_process_fd(channel.get(), (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                        (ev & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (stopped) {
    ::ares_cancel(channel.get());  // ends the query; its callback sees ARES_ECANCELLED
    return Fail(*stopped);
  }
  if (lookup.status != ARES_SUCCESS) return Fail(prefix + StatusText(lookup.status));
  // All IPv4 addresses come before any IPv6 ones, whatever order the answer had.
  std::vector<Endpoint> out = std::move(lookup.v4);
  out.insert(out.end(), lookup.v6.begin(), lookup.v6.end());
  // A successful answer with no usable address is still "no such host".
  if (out.empty()) return Fail(prefix + "no such host");
  return out;
}

}  // namespace

std::string Endpoint::IP() const {
  // Families other than IPv4 and IPv6 give "".
  char buf[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
  } else if (Family() == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

Result<std::vector<Endpoint>> Resolve(const ContextPtr& ctx, const std::string& host, uint16_t port,
                                      const ResolveOptions& opts) {
  // A literal IP is returned without reading any file.
  if (auto ep = ParseIP(host, port)) return std::vector<Endpoint>{*ep};
  // An embedded NUL would cut the name short where it is passed on as a C string.
  if (host.empty() || host.find('\0') != std::string::npos) return Fail("lookup " + host + ": no such host");

  std::vector<Endpoint> out;
  if (auto text = files::ReadFile(opts.paths.hosts, kHostsFileLimit)) {
    // The trailing dot is removed first, so "nas.lan." matches a "nas.lan" entry. Entries whose
    // address does not parse are skipped.
    for (const auto& ip : internal::HostsLookup(*text, str::TrimSuffix(host, "."))) {
      if (auto ep = ParseIP(ip, port)) out.push_back(*ep);
    }
  }
  if (!out.empty()) return out;
  // Only when the hosts file lists nothing: IPv4 loopback, then IPv6.
  if (IsLocalhost(host)) return std::vector<Endpoint>{*ParseIP("127.0.0.1", port), *ParseIP("::1", port)};
  return AskDNS(ctx, host, port, opts);
}

namespace internal {

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf conf;
  // Text after "#" or ";" is dropped, and lines with fewer than two fields are ignored. Only the
  // first three nameservers that parse as IPs are kept.
  for (const auto& raw : str::Split(text, "\n")) {
    std::string line = raw;
    if (auto hash = line.find_first_of("#;"); hash != std::string::npos) line.resize(hash);
    auto f = str::Fields(line);
    if (f.size() < 2) continue;
    if (f[0] == "nameserver") {
      if (conf.servers.size() < kMaxServers && ParseIP(f[1], kDNSPort)) conf.servers.push_back(f[1]);
    } else if (f[0] == "search" || f[0] == "domain") {
      // Each search or domain line replaces the earlier list, keeping at most six names with
      // trailing dots trimmed.
      conf.search.clear();
      for (size_t i = 1; i < f.size() && conf.search.size() < kMaxSearch; ++i) {
        std::string d = str::TrimSuffix(f[i], ".");
        if (!d.empty()) conf.search.push_back(d);
      }
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        // "ndots:3" splits into key "ndots" and value 3. "rotate" has no colon, so the key is the
        // whole word. Out-of-range values are clamped: ndots:20 gives 15, timeout:0 gives 1,
        // attempts:9 gives 5.
        auto colon = f[i].find(':');
        std::string key = f[i].substr(0, colon);
        std::optional<uint64_t> value;
        if (colon != std::string::npos) value = str::ParseUint(f[i].substr(colon + 1), 32);
        if (key == "rotate") conf.rotate = true;
        if (!value) continue;
        // The C library's caps: ndots 15, timeout 30 s, attempts 5.
        if (key == "ndots") conf.ndots = static_cast<int>(std::min<uint64_t>(*value, 15));
        if (key == "timeout") conf.timeout_seconds = static_cast<int>(std::clamp<uint64_t>(*value, 1, 30));
        if (key == "attempts") conf.attempts = static_cast<int>(std::clamp<uint64_t>(*value, 1, 5));
      }
    }
  }
  return conf;
}

std::vector<std::string> HostsLookup(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  for (const auto& raw : str::Split(text, "\n")) {
    std::string_view line = raw;
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = str::Fields(line);
    for (size_t i = 1; i < f.size(); ++i) {
      if (str::EqualFold(f[i], name)) {
        if (std::find(out.begin(), out.end(), f[0]) == out.end()) out.push_back(f[0]);
        break;
      }
    }
  }
  return out;
}

}  // namespace internal

}  // namespace bk::net
