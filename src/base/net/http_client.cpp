/*
 * Performs one HTTP/1.1 request per call over a fresh connection. Do builds an Exchange, which
 * checks the URL, method and headers, and then connects directly or through an http proxy that
 * ProxyConfig picks. It writes the whole request text with "Connection: close" and reads the
 * answer with Beast's parser through SyncConn. An https request through a proxy first opens a
 * CONNECT tunnel and then starts TLS inside it. The Exchange owns a child context that carries the
 * client's time limit; that context's end closes the connection, and Failure words each failed
 * step by whether the caller's context, the time limit or the step itself ended it.
 */
#include "base/net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/evp.h>

#include "base/log.h"
#include "base/net/conn.h"
#include "base/net/status_text.h"
#include "base/net/sync_stream.h"
#include "base/env.h"
#include "base/strings.h"

namespace bk::net {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
namespace urls = boost::urls;

// The cap on a response header block, for both the proxy's CONNECT answer and the server's
// response. ReadError's message names this size, so the two must change together.
constexpr uint32_t kHeaderLimit = 64 * 1024;

// Where a request goes, from its URL.
struct Target {
  bool https = false;
  std::string host;       // name or address, without brackets
  uint16_t port = 0;
  std::string host_port;  // Host header: host (bracketed for IPv6) and the port when the URL names one
  std::string path;       // origin-form request target: path and query
  std::string absolute;   // absolute-form target for an http proxy (no fragment, no user)
};

// A colon marks an IPv6 literal, which URLs and host:port addresses write in brackets: "::1"
// becomes "[::1]", while "registry" stays as it is.
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Result<Target> ParseTarget(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Fail("parse \"" + std::string(text) + "\": " + parsed.error().message(), ErrorKind::kInvalid);
  const urls::url_view& u = *parsed;
  Target t;
  std::string scheme = str::ToLower(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") {
    return Fail("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"", ErrorKind::kInvalid);
  }
  t.https = scheme == "https";
  switch (u.host_type()) {
    case urls::host_type::name:
      t.host = str::ToLower(u.host());
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = u.host_address();
      break;
    default:
      break;
  }
  if (t.host.empty()) return Fail("no host in request URL " + str::Quote(text), ErrorKind::kInvalid);
  t.port = t.https ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    auto p = str::ParseUint(u.port(), 16);
    if (!p || *p == 0) return Fail("invalid port \"" + std::string(u.port()) + "\" in " + str::Quote(text), ErrorKind::kInvalid);
    t.port = static_cast<uint16_t>(*p);
  }
  t.host_port = Bracketed(t.host);
  if (u.has_port() && !u.port().empty()) t.host_port += ":" + std::string(u.port());
  t.path = std::string(u.encoded_path());
  // An empty path becomes "/", because the origin-form request target cannot be empty.
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.absolute = scheme + "://" + t.host_port + t.path;
  return t;
}

// The characters allowed in a method or a header name.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A value containing CR, LF or NUL would end or split its header line in the request text, and so
// could add headers that the caller never set.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// EVP_EncodeBlock writes 4 padded characters for each 3 input bytes, plus a terminating zero,
// which gives the size. "user:pw" (7 bytes) needs 4*3+1 = 13 and yields 12 characters.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A proxy's dial address and its basic authorisation ("" when none).
struct Proxy {
  std::string address;
  std::string authorization;
};

Result<Proxy> ParseProxy(const std::string& text) {
  // A proxy written without a scheme is taken as http, and only http proxies are accepted. The
  // port defaults to 80.
  std::string full = str::Contains(text, "://") ? text : "http://" + text;
  auto parsed = urls::parse_uri(full);
  if (!parsed) return Fail("invalid proxy address " + str::Quote(text), ErrorKind::kInvalid);
  const urls::url_view& u = *parsed;
  if (str::ToLower(std::string(u.scheme())) != "http") {
    return Fail("proxy scheme \"" + std::string(u.scheme()) + "\" is not supported", ErrorKind::kInvalid);
  }
  std::string host = u.host_type() == urls::host_type::name ? std::string(u.host()) : std::string(u.host_address());
  if (host.empty()) return Fail("invalid proxy address " + str::Quote(text), ErrorKind::kInvalid);
  std::string port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  Proxy p;
  p.address = Bracketed(host) + ":" + port;
  // The URL's user and password, joined by a colon, become Basic authorisation: "u:p@proxy:3128"
  // gives the address "proxy:3128" and "Basic dTpw".
  if (u.has_userinfo()) p.authorization = "Basic " + Base64(std::string(u.user()) + ":" + std::string(u.password()));
  return p;
}

// "localhost" in any case, any IPv4 address whose first octet is 127, or ::1; ProxyFor never sends
// these through a proxy.
bool IsLoopback(std::string_view host) {
  if (str::EqualFold(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A NO_PROXY entry split into host and optional port.
std::pair<std::string, std::string> SplitEntry(std::string entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string::npos) {
      std::string port = close + 1 < entry.size() && entry[close + 1] == ':' ? entry.substr(close + 2) : "";
      return {entry.substr(1, close - 1), port};
    }
  }
  auto colon = entry.rfind(':');
  if (colon != std::string::npos && entry.find(':') == colon) return {entry.substr(0, colon), entry.substr(colon + 1)};
  return {entry, ""};
}

// Entries are comma-separated, trimmed and lower-cased, and "*" matches everything. An entry's
// port, when given, must equal the request's port. "*.corp" is treated as ".corp". A leading dot
// matches only subdomains, so ".corp" matches "a.corp" but not "corp", whereas "corp" matches
// both.
bool NoProxyMatches(const std::string& list, const std::string& host, uint16_t port) {
  for (const auto& raw : str::Split(list, ",")) {
    std::string entry = str::ToLower(str::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto [name, entry_port] = SplitEntry(entry);
    if (!entry_port.empty() && entry_port != std::to_string(port)) continue;
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.empty()) continue;
    if (name.front() == '.') {
      if (host.ends_with(name)) return true;
    } else if (host == name || host.ends_with("." + name)) {
      return true;
    }
  }
  return false;
}

// The upper-case variable, else the lower-case one.
std::string ProxyEnv(const char* upper, const char* lower) {
  std::string v = Env(upper);
  return v.empty() ? Env(lower) : v;
}

// Whole seconds print as "30s" and anything else in milliseconds, so 1500 ms prints as "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// "404 Not Found": the code and the peer's reason phrase, or ours.
std::string StatusLine(int status, std::string_view reason) {
  if (reason.empty()) reason = net::StatusText(status);
  return std::to_string(status) + " " + std::string(reason);
}

// One request on its way: the connection, the contexts and the wording of
// failures.
class Exchange {
 public:
  // A null parent becomes the background context, and ctx_ adds the client's timeout on top of any
  // deadline the parent already has.
  Exchange(const HTTPClientOptions& opts, const ContextPtr& parent, const HTTPRequest& req)
      : opts_(opts),
        parent_(parent ? parent : Context::Background()),
        ctx_(Context::WithTimeout(parent_, opts.timeout)),
        req_(req) {}
  // Cancelling ctx_ ends the child context with the request, whether it succeeded or not.
  ~Exchange() {
    interrupt_.Release();
    ctx_->Cancel();
  }

  // All checks run before any connection is made, so a bad URL, method, header name or header
  // value fails with kInvalid without touching the network. Connect and write failures go through
  // Failure, so a cancelled or timed-out request says so instead of showing the closed error.
  Result<HTTPResponse> Run(size_t body_limit) {
    auto target = ParseTarget(req_.url);
    if (!target) return Fail(Wrap(target.error()));
    if (!IsToken(req_.method)) return Fail(Wrap(Error("invalid method " + str::Quote(req_.method), ErrorKind::kInvalid)));
    for (const auto& [name, value] : req_.headers) {
      if (!IsToken(name) || !IsFieldValue(value)) {
        return Fail(Wrap(Error("invalid header " + str::Quote(name), ErrorKind::kInvalid)));
      }
    }
    if (auto st = Connect(*target); !st) return Fail(Failure(st.error()));
    if (auto st = conn_->Write(RequestText(*target)); !st) return Fail(Failure(st.error()));
    return ReadResponse(body_limit);
  }

 private:
  Error Wrap(const Error& cause) const {
    // Each error is prefixed with the method and the quoted URL and keeps the kind of its cause.
    return Error(req_.method + " " + str::Quote(req_.url) + ": " + cause.message, cause.kind);
  }

  // The error of a failed step: the caller's context, the time limit, or the cause.
  Error Failure(const Error& cause) const {
    // The caller's context is checked first, so its cancellation or deadline takes precedence over
    // the client's limit. An ended ctx_ means the client's own timeout only while the parent is
    // still live.
    if (auto e = parent_->Err()) return Wrap(*e);
    if (ctx_->Err()) {
      return Wrap(Error("request timed out after " + DurationText(opts_.timeout), ErrorKind::kDeadline));
    }
    return Wrap(cause);
  }

  Status Connect(const Target& t) {
    // An empty proxy_url means a direct connection. The TLS settings are filled in either way,
    // since a direct https dial and StartTLS inside a tunnel both use them. server_name is the
    // URL's host, so the certificate is checked against that host even through a proxy.
    std::string proxy_url = opts_.proxy.ProxyFor(t.https ? "https" : "http", t.host, t.port);
    DialOptions dial;
    dial.network = "tcp";
    dial.timeout = opts_.timeout;
    dial.tls.ca_file = opts_.ca_file;
    dial.tls.verify = true;
    dial.tls.server_name = t.host;
    if (proxy_url.empty()) {
      dial.address = Bracketed(t.host) + ":" + std::to_string(t.port);
      dial.use_tls = t.https;
    } else {
      auto proxy = ParseProxy(proxy_url);
      if (!proxy) return Fail(proxy.error());
      dial.address = proxy->address;
      proxy_auth_ = proxy->authorization;
      via_proxy_ = !t.https;  // https goes through a tunnel and is then direct
    }
    auto conn = Conn::Dial(ctx_, dial);
    if (!conn) return Fail(conn.error());
    conn_ = std::move(*conn);
    // From here on, the end of the context closes the connection for every later step; Dial's own
    // registration covered only the dial.
    interrupt_ = ctx_->OnDone([c = conn_.get()] { c->Close(); });
    if (!proxy_url.empty() && t.https) {
      if (auto st = Tunnel(t); !st) return st;
      // StartTLS gets what is left of ctx_'s deadline, clamped at zero.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx_->Deadline() -
                                                                        std::chrono::steady_clock::now());
      if (auto st = conn_->StartTLS(ctx_, dial.tls, std::max(left, std::chrono::milliseconds(0))); !st) return st;
    }
    return {};
  }

  // Asks the proxy for a tunnel to the target with CONNECT.
  Status Tunnel(const Target& t) {
    // Both the CONNECT target and Host are the target's host and port, with the port always
    // written.
    std::string authority = Bracketed(t.host) + ":" + std::to_string(t.port);
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!proxy_auth_.empty()) text += "Proxy-Authorization: " + proxy_auth_ + "\r\n";
    text += "\r\n";
    if (auto st = conn_->Write(text); !st) return st;
    bhttp::response_parser<bhttp::empty_body> p;
    p.header_limit(kHeaderLimit);
    // The answer is read as a header only, so Beast does not wait for a body. Any 2xx status opens
    // the tunnel. Bytes buffered past the header would belong to the tunnel and would be lost with
    // buf, so they fail the request.
    p.skip(true);
    SyncConn s(*conn_);
    beast::flat_buffer buf;
    beast::error_code ec;
    bhttp::read_header(s, buf, p, ec);
    if (ec) return Fail(ReadError(s, ec, "proxy CONNECT: "));
    int status = static_cast<int>(p.get().result_int());
    if (status / 100 != 2) return Fail("proxy CONNECT answered " + StatusLine(status, p.get().reason()));
    if (buf.size() != 0) return Fail("proxy CONNECT: unexpected bytes after the proxy's answer");
    return {};
  }

  // Caller headers named Host, Content-Length, Connection or Transfer-Encoding are dropped because
  // this function writes its own. The body is always sent whole with Content-Length, and a missing
  // User-Agent gets "berth-keeper". A POST, PUT or PATCH without a body still states
  // "Content-Length: 0". Proxy-Authorization goes on the request only for http through a proxy;
  // with a tunnel it went on the CONNECT.
  std::string RequestText(const Target& t) const {
    std::string r;
    r.append(req_.method).append(" ").append(via_proxy_ ? t.absolute : t.path).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(t.host_port).append("\r\n");
    bool has_agent = false;
    for (const auto& [name, value] : req_.headers) {
      if (str::EqualFold(name, "User-Agent")) has_agent = true;
      if (str::EqualFold(name, "Host") || str::EqualFold(name, "Content-Length") ||
          str::EqualFold(name, "Connection") || str::EqualFold(name, "Transfer-Encoding")) {
        continue;
      }
      r.append(name).append(": ").append(value).append("\r\n");
    }
    if (!has_agent) r.append("User-Agent: berth-keeper\r\n");
    if (via_proxy_ && !proxy_auth_.empty()) r.append("Proxy-Authorization: ").append(proxy_auth_).append("\r\n");
    r.append("Connection: close\r\n");
    if (req_.body) {
      r.append("Content-Length: ").append(std::to_string(req_.body->size())).append("\r\n\r\n");
      r.append(*req_.body);
    } else {
      if (req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH") r.append("Content-Length: 0\r\n");
      r.append("\r\n");
    }
    return r;
  }

  // A transport error recorded by SyncConn takes precedence, so a timeout or a closed connection
  // shows its own text. An end of stream reads "EOF" when nothing had arrived and "unexpected EOF"
  // when the answer was cut short.
  Error ReadError(const SyncConn& s, const beast::error_code& ec, std::string_view prefix = "") const {
    std::string text;
    if (s.last_error) {
      text = s.last_error->message;
    } else if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
      text = s.received ? "unexpected EOF" : "EOF";
    } else if (ec == bhttp::error::header_limit) {
      text = "the answer's header is larger than 64 KiB";
    } else {
      text = "malformed HTTP response: " + ec.message();
    }
    return Error(std::string(prefix) + text);
  }

  Result<HTTPResponse> ReadResponse(size_t limit) {
    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(kHeaderLimit);
    // The parser has no body limit of its own; limit is applied below instead, so an over-long
    // body is truncated rather than failed. HEAD answers are read without a body.
    p.body_limit(boost::none);
    if (req_.method == "HEAD") p.skip(true);
    SyncConn s(*conn_);
    beast::flat_buffer buf;
    beast::error_code ec;
    bhttp::read_header(s, buf, p, ec);
    if (ec) return Fail(Failure(ReadError(s, ec)));

    HTTPResponse res;
    res.status = static_cast<int>(p.get().result_int());
    res.status_text = StatusLine(res.status, p.get().reason());
    for (const auto& f : p.get()) res.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    char tmp[64 * 1024];
    while (!p.is_done()) {
      // Asks for at most one byte more than the limit allows, so that an over-long body shows
      // itself. With a limit of 10 and 8 bytes held, want is 3; if all 3 arrive the body reaches
      // 11, is cut back to 10 and is marked truncated.
      size_t want = std::min(sizeof tmp, limit + 1 - res.body.size());
      p.get().body().data = tmp;
      p.get().body().size = want;
      bhttp::read_some(s, buf, p, ec);
      // need_buffer only means the parser filled the window it was given; the loop supplies a
      // fresh one.
      if (ec == bhttp::error::need_buffer) ec = {};
      // buffer_body counts size down as it writes, so want minus the remaining size is the number
      // of body bytes that just arrived.
      res.body.append(tmp, want - p.get().body().size);
      if (res.body.size() > limit) {
        res.body.resize(limit);
        res.truncated = true;
        break;
      }
      if (ec) {
        // An error that arrives together with the end of the message still returns the response.
        if (p.is_done()) break;
        return Fail(Failure(ReadError(s, ec)));
      }
    }
    return res;
  }

  const HTTPClientOptions& opts_;
  ContextPtr parent_;
  ContextPtr ctx_;  // parent_ with the client's time limit
  const HTTPRequest& req_;
  std::unique_ptr<Conn> conn_;
  Context::Registration interrupt_;  // closes conn_ when ctx_ ends; released before conn_ goes
  std::string proxy_auth_;
  bool via_proxy_ = false;  // an http request sent to a proxy in absolute form
};

}  // namespace

// Names compare case-insensitively and the first match wins. A missing header gives "", the same
// as an empty value.
std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (str::EqualFold(k, name)) return v;
  }
  return "";
}

// For each pair, the upper-case variable is used when it is non-empty, and otherwise the
// lower-case one.
ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.http_proxy = ProxyEnv("HTTP_PROXY", "http_proxy");
  c.https_proxy = ProxyEnv("HTTPS_PROXY", "https_proxy");
  c.no_proxy = ProxyEnv("NO_PROXY", "no_proxy");
  return c;
}

std::string ProxyConfig::ProxyFor(std::string_view scheme, std::string_view host, uint16_t port) const {
  const std::string& proxy = scheme == "https" ? https_proxy : http_proxy;
  std::string h = str::ToLower(host);
  // Loopback hosts and NO_PROXY matches go direct whatever the proxy setting. The host is
  // lower-cased before matching, a blank proxy for the scheme also means direct, and the proxy
  // text is returned trimmed.
  if (str::TrimSpace(proxy).empty() || IsLoopback(h) || NoProxyMatches(no_proxy, h, port)) return "";
  return str::TrimSpace(proxy);
}

// Each call builds its own Exchange and connection; only the options are shared between requests.
Result<HTTPResponse> HTTPClient::Do(const ContextPtr& ctx, const HTTPRequest& req, size_t body_limit) const {
  Exchange x(opts_, ctx, req);
  return x.Run(body_limit);
}

}  // namespace bk::net
