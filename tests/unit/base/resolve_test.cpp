// Name lookups without NSS: resolv.conf and hosts parsing, the hosts file,
// DNS answers of a real dnsmasq on loopback, time limits and cancellation,
// and the whole path through Conn::Dial in a private mount and network
// namespace where glibc's NSS modules are hidden.
#include "base/net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/net/conn.h"
#include "base/process.h"
#include "support/temp_dir.h"

namespace bk::net {
namespace {

using namespace std::chrono_literals;
using bk::testing::TempDir;
using bk::testing::WriteText;

std::vector<std::string> IPs(const std::vector<Endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& ep : eps) out.push_back(ep.IP());
  return out;
}

uint16_t PortOf(const Endpoint& ep) {
  return ntohs(ep.Family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&ep.addr)->sin_port
                                      : reinterpret_cast<const sockaddr_in6*>(&ep.addr)->sin6_port);
}

// A loopback socket of the given type on a free port; the descriptor stays
// open (closed by the destructor).
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackSocket(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    if (type == SOCK_STREAM) ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Debian's dnsmasq serving the zone "bk-test" on 127.0.0.1 (answers NXDOMAIN
// for other names in it, asks nobody else).
class Dnsmasq {
 public:
  // port 0: a free port. A free port is found by binding and releasing one,
  // so a test running beside this one can take it first: dnsmasq then fails
  // to bind and exits, and another port is tried.
  explicit Dnsmasq(uint16_t port = 0) : ctx_(Context::WithCancel(Context::Background())) {
    const bool any_port = port == 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (any_port) {
        LoopbackSocket probe(SOCK_DGRAM);
        port = probe.port;
      }
      if (Start(port) || !any_port) return;
    }
  }
  ~Dnsmasq() { ctx_->Cancel(); }

  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& error() const { return error_; }

 private:
  // Starts dnsmasq on port and waits until it answers; false (error_ set)
  // when it cannot start, exits or stays silent.
  bool Start(uint16_t port) {
    child_.reset();
    error_.clear();
    port_ = port;
    proc::Command cmd{.program = "dnsmasq",
                      .args = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                               "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(port),
                               "--pid-file=", "--user=root", "--local=/bk-test/",
                               "--host-record=svc.bk-test,127.0.0.1,::1",
                               "--host-record=only6.bk-test,fd00::7", "--address=/wild.bk-test/10.9.8.7"}};
    auto child = proc::Child::Start(ctx_, cmd);
    if (!child) {
      error_ = child.error().message;
      return false;
    }
    child_ = std::move(*child);
    // Ready once it answers; given up once it has exited.
    ResolveOptions opts{.servers = {Server()}};
    for (int i = 0; i < 200; ++i) {
      opts.deadline = std::chrono::steady_clock::now() + 100ms;
      if (Resolve(nullptr, "svc.bk-test", 1, opts)) return true;
      if (Exited(child_->Pid())) break;
      std::this_thread::sleep_for(20ms);
    }
    error_ = "dnsmasq did not answer on port " + std::to_string(port);
    return false;
  }
  // A zombie (or gone) process, by /proc/PID/stat.
  static bool Exited(int pid) {
    std::string stat = bk::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
  }

  ContextPtr ctx_;
  uint16_t port_ = 0;
  std::unique_ptr<proc::Child> child_;
  std::string error_;
};

TEST(ResolvConfTest, Parse) {
  struct Case {
    std::string name, text;
    std::vector<std::string> servers, search;
    int ndots, timeout, attempts;
    bool rotate;
  };
  std::vector<Case> cases = {
      {"empty", "", {}, {}, 1, 5, 2, false},
      {"openwrt", "search lan\nnameserver 127.0.0.1\nnameserver ::1\n", {"127.0.0.1", "::1"}, {"lan"}, 1, 5, 2, false},
      {"comments and junk",
       "# nameserver 1.1.1.1\n; nameserver 2.2.2.2\nnameserver 10.0.0.1 # router\nnameserver not-an-ip\nbogus line\n",
       {"10.0.0.1"}, {}, 1, 5, 2, false},
      {"at most three servers", "nameserver 1.0.0.1\nnameserver 1.0.0.2\nnameserver 1.0.0.3\nnameserver 1.0.0.4\n",
       {"1.0.0.1", "1.0.0.2", "1.0.0.3"}, {}, 1, 5, 2, false},
      {"last of search and domain wins", "search a.example b.example.\ndomain home.arpa\n", {}, {"home.arpa"}, 1, 5, 2,
       false},
      {"options", "options ndots:3 timeout:2 attempts:4 rotate edns0\n", {}, {}, 3, 2, 4, true},
      {"options capped", "options ndots:99 timeout:0 attempts:77 ndots:x\n", {}, {}, 15, 1, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = internal::ParseResolvConf(c.text);
    EXPECT_EQ(conf.servers, c.servers);
    EXPECT_EQ(conf.search, c.search);
    EXPECT_EQ(conf.ndots, c.ndots);
    EXPECT_EQ(conf.timeout_seconds, c.timeout);
    EXPECT_EQ(conf.attempts, c.attempts);
    EXPECT_EQ(conf.rotate, c.rotate);
  }
}

TEST(HostsFileTest, Lookup) {
  std::string hosts =
      "127.0.0.1 localhost\n"
      "::1 localhost ip6-localhost\n"
      "# 10.0.0.9 nas.lan\n"
      "10.0.0.2\tRouter.lan router   # the router\n"
      "fd00::2 router.lan\n"
      "10.0.0.2 router.lan\n"
      "10.0.0.3 nas.lan";
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"ROUTER.LAN", {"10.0.0.2", "fd00::2"}},
      {"router", {"10.0.0.2"}},
      {"nas.lan", {"10.0.0.3"}},
      {"the", {}},
      {"10.0.0.2", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::HostsLookup(hosts, c.name), c.want);
  }
}

TEST(ResolveTest, AddressesAndHostsFile) {
  TempDir dir;
  WriteText(dir / "hosts", "10.1.1.1 box.lan box\nfd00::1 box.lan\n127.0.0.2 localhost\n");
  ResolveOptions opts{.paths = {.hosts = dir / "hosts", .resolv_conf = dir / "none"}};
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"192.0.2.7", {"192.0.2.7"}},
      {"2001:db8::5", {"2001:db8::5"}},
      {"fe80::1%1", {"fe80::1"}},
      {"box.lan", {"10.1.1.1", "fd00::1"}},
      {"BOX", {"10.1.1.1"}},
      {"box.lan.", {"10.1.1.1", "fd00::1"}},
      {"localhost", {"127.0.0.2"}},     // the hosts file wins
      {"db.localhost", {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto eps = Resolve(nullptr, c.host, 8443, opts);
    ASSERT_TRUE(eps) << eps.error().message;
    EXPECT_EQ(IPs(*eps), c.want);
    for (const auto& ep : *eps) EXPECT_EQ(PortOf(ep), 8443);
  }
}

TEST(ResolveTest, LocalhostWithoutHostsFile) {
  TempDir dir;
  auto eps = Resolve(nullptr, "localhost", 80, {.paths = {.hosts = dir / "none", .resolv_conf = dir / "none"}});
  ASSERT_TRUE(eps) << eps.error().message;
  EXPECT_EQ(IPs(*eps), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

class DNSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dns_.error(), ""); }
  ResolveOptions Opts() {
    return {.paths = {.hosts = dir_ / "hosts", .resolv_conf = dir_ / "resolv.conf"}, .servers = {dns_.Server()}};
  }
  TempDir dir_;
  Dnsmasq dns_;
};

TEST_F(DNSTest, Answers) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"svc.bk-test", {"127.0.0.1", "::1"}, ""},  // IPv4 first
      {"only6.bk-test", {"fd00::7"}, ""},
      {"a.b.wild.bk-test", {"10.9.8.7"}, ""},
      {"nosuch.bk-test", {}, "lookup nosuch.bk-test: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto eps = Resolve(Context::Background(), c.host, 53, Opts());
    if (!c.error.empty()) {
      ASSERT_FALSE(eps);
      EXPECT_EQ(eps.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(eps) << eps.error().message;
    EXPECT_EQ(IPs(*eps), c.want);
  }
}

TEST_F(DNSTest, HostsFileBeforeDNSAndSearchList) {
  WriteText(dir_ / "hosts", "10.5.5.5 svc.bk-test\n");
  WriteText(dir_ / "resolv.conf", "search bk-test\nnameserver 192.0.2.1\n");
  auto from_hosts = Resolve(nullptr, "svc.bk-test", 1, Opts());
  ASSERT_TRUE(from_hosts) << from_hosts.error().message;
  EXPECT_EQ(IPs(*from_hosts), std::vector<std::string>{"10.5.5.5"});
  auto searched = Resolve(nullptr, "only6", 1, Opts());
  ASSERT_TRUE(searched) << searched.error().message;
  EXPECT_EQ(IPs(*searched), std::vector<std::string>{"fd00::7"});
}

TEST(ResolveTest, SilentServerTimeLimitAndCancellation) {
  LoopbackSocket silent(SOCK_DGRAM);
  TempDir dir;
  ResolveOptions opts{.paths = {.hosts = dir / "none", .resolv_conf = dir / "none"},
                      .servers = {"127.0.0.1:" + std::to_string(silent.port)}};

  opts.deadline = std::chrono::steady_clock::now() + 200ms;
  auto timed_out = Resolve(nullptr, "slow.bk-test", 1, opts);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "lookup slow.bk-test: i/o timeout");
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::kDeadline));

  opts.deadline = std::chrono::steady_clock::time_point::max();
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto canceled = Resolve(ctx, "slow.bk-test", 1, opts);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message, "lookup slow.bk-test: context canceled");
  EXPECT_TRUE(canceled.error().Is(ErrorKind::kCanceled));

  int wake = ::eventfd(1, EFD_CLOEXEC);
  opts.cancel_fd = wake;
  auto woken = Resolve(nullptr, "slow.bk-test", 1, opts);
  ::close(wake);
  ASSERT_FALSE(woken);
  EXPECT_EQ(woken.error().message, "lookup slow.bk-test: operation was canceled");
}

// What the child of the namespace test found, one line per check.
std::vector<std::string> InPrivateNamespaces(const std::string& dir) {
  std::vector<std::string> out;
  auto fail = [&](const std::string& what) { out.push_back("setup failed: " + what + ": " + ErrnoText(errno)); };
  // Loopback only, and mounts of our own.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare"), out;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts"), out;
  if (auto up = proc::Run(Context::Background(), {.program = "ip", .args = {"link", "set", "lo", "up"}}); !up.ok()) {
    out.push_back("setup failed: ip link: " + up.err);
    return out;
  }
  Dnsmasq dns(53);
  if (!dns.error().empty()) {
    out.push_back("setup failed: " + dns.error());
    return out;
  }

  // The host's files become those of a small router: a hosts file, a
  // resolv.conf naming the local DNS server, and no NSS at all.
  WriteText(dir + "/hosts", "127.0.0.1 localhost\n127.0.0.1 web.bk-test\n");
  WriteText(dir + "/resolv.conf", "search bk-test\nnameserver 127.0.0.1\n");
  WriteText(dir + "/nsswitch.conf", "hosts: bkabsent\nnetworks: bkabsent\n");
  auto bind = [&](const std::string& from, const std::string& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + to);
  };
  bind(dir + "/hosts", "/etc/hosts");
  bind(dir + "/resolv.conf", "/etc/resolv.conf");
  bind(dir + "/nsswitch.conf", "/etc/nsswitch.conf");
  int hidden = 0;
  for (const char* libdir : {"/lib", "/usr/lib", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                             "/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(libdir, ec)) {
      if (e.path().filename().string().starts_with("libnss_") && !e.is_symlink() && e.is_regular_file()) {
        bind("/dev/null", e.path().string());
        ++hidden;
      }
    }
  }
  if (!out.empty()) return out;
  out.push_back("hidden modules: " + std::string(hidden > 0 ? "some" : "none"));

  // The C library cannot resolve anything here.
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo("web.bk-test", "80", nullptr, &res);
  if (res) ::freeaddrinfo(res);
  out.push_back(std::string("getaddrinfo: ") + (gai == 0 ? "resolved" : "failed"));

  LoopbackSocket listener(SOCK_STREAM);
  std::string port = std::to_string(listener.port);
  for (const std::string host : {"web.bk-test", "svc.bk-test", "svc", "nosuch.bk-test"}) {
    auto conn = Conn::Dial(Context::Background(), {.network = "tcp", .address = host + ":" + port});
    out.push_back("dial " + host + ": " + (conn ? std::string("connected") : conn.error().message));
  }
  return out;
}

TEST(ResolveWithoutNSSTest, HostsFileAndDNSThroughDial) {
  ASSERT_EQ(::geteuid(), 0u) << "the namespace test needs root";
  TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string text;
    for (const auto& line : InPrivateNamespaces(dir.path())) text += line + "\n";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text,
            "hidden modules: some\n"
            "getaddrinfo: failed\n"
            "dial web.bk-test: connected\n"
            "dial svc.bk-test: connected\n"
            "dial svc: connected\n"
            "dial nosuch.bk-test: dial tcp: lookup nosuch.bk-test: no such host\n");
}

}  // namespace
}  // namespace bk::net
