// Name lookups meet outside bytes three ways: the DNS answer (read by c-ares
// and handed to the lookup's own result handling), resolv.conf and the
// hosts file. The first byte picks one. For DNS a server on loopback answers
// every query with the query's id and question and the input's flags,
// counts and records, so that each input reaches the answer records.
// fuzz-libs: bk_base
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/net/resolve.h"
#include "fuzz_support.h"

namespace {

class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void SetAnswer(std::string_view a) {
    std::lock_guard lock(mu_);
    answer_.assign(a);
  }

 private:
  void Serve() {
    char q[512];
    for (;;) {
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      std::string a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      a.resize(std::max<size_t>(a.size(), 8), '\0');
      std::string r;
      r.append(q, 2);                                        // id
      r.push_back(static_cast<char>((a[0] | 0x80) & ~0x02));  // a response; never truncated
      r.push_back(a[1]);                                     // rcode and the rest
      r.append(q + 4, 2);                                    // one question
      r.append(a, 2, 6);                                     // answer, authority, additional counts
      r.append(q + 12, static_cast<size_t>(n) - 12);          // the question as asked
      r.append(a, 8);                                        // the records
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto conf = bk::net::internal::ParseResolvConf(rest);
      if (conf.ndots < 0 || conf.timeout_seconds < 0 || conf.attempts < 0) __builtin_trap();
      return 0;
    }
    case 1:
      (void)bk::net::internal::HostsLookup(rest, "registry.lan");
      return 0;
    default:
      break;
  }
  static Responder* responder = new Responder();
  static const bk::net::ResolverPaths paths = [] {
    std::string dir = bk::fuzz::ScratchDir();
    bk::fuzz::WriteFile(dir + "/hosts", "");
    bk::fuzz::WriteFile(dir + "/resolv.conf", "options timeout:1 attempts:1\n");
    return bk::net::ResolverPaths{dir + "/hosts", dir + "/resolv.conf"};
  }();
  responder->SetAnswer(rest);
  bk::net::ResolveOptions opts;
  opts.paths = paths;
  opts.servers = {"127.0.0.1:" + std::to_string(responder->port())};
  opts.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto eps = bk::net::Resolve(bk::Context::Background(), "fuzz.example", 443, opts);
  if (eps) {
    for (const auto& ep : *eps) {
      if (ep.Family() != AF_INET && ep.Family() != AF_INET6) __builtin_trap();
      (void)ep.IP();
    }
  }
  return 0;
}
