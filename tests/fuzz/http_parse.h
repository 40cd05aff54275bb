// A request read the way the server's session loop reads one: Beast's parser
// with the server's header and body limits over a stream that hands the
// bytes out in pieces, then the target's one canonical form, then the body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/origin.h"
#include "http/request.h"
#include "http/server.h"
#include "http/target.h"

namespace bk::fuzz {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Beast's synchronous read stream over the input.
class MemoryStream {
 public:
  MemoryStream(std::string_view data, uint8_t pattern) : data_(data), pattern_(pattern | 1) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    if (it == boost::asio::buffer_sequence_end(buffers)) return 0;
    boost::asio::mutable_buffer b = *it;
    if (b.size() == 0) return 0;
    if (pos_ >= data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t piece = 1 + (pattern_ * (reads_++ + 3)) % 211;
    size_t k = std::min({b.size(), piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, static_cast<char*>(b.data()));
    pos_ += k;
    return k;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
  unsigned pattern_;
};

// Reads every request of the input, as one connection would carry them.
inline void ServeBytes(std::string_view data, uint8_t pattern) {
  const http::ServerLimits limits;
  MemoryStream stream(data, pattern);
  beast::flat_buffer buffer;
  for (int round = 0; round < 8; ++round) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser.body_limit(limits.max_body_bytes);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return;
    const auto& hdr = parser.get();
    auto target = http::ParseTarget(std::string_view(hdr.target().data(), hdr.target().size()));
    if (!target) return;
    // A canonical path names one place: no dot segments, no empty ones, no NUL.
    if (target->path.empty() || target->path[0] != '/') __builtin_trap();
    if (target->path.find('\0') != std::string::npos) __builtin_trap();
    {
      std::string_view p = target->path;
      if (p.find("/../") != p.npos || p.find("/./") != p.npos || p.find("//") != p.npos) __builtin_trap();
      if (p.ends_with("/..") || p.ends_with("/.")) __builtin_trap();
    }

    http::Request req;
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    req.raw_path = std::move(target->raw_path);
    req.path = std::move(target->path);
    req.raw_query = std::move(target->raw_query);
    for (const auto& f : hdr) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // What handlers and the authentication read of a request.
    (void)req.Header("Host");
    (void)req.Query("cmd");
    (void)req.QueryOr("tail", "100");
    (void)req.Cookie("sysauth_http");
    (void)req.Cookie("sysauth_https");
    (void)http::ParseOrigin(req.Header("Origin"));

    if (!parser.is_done()) {
      beast::error_code body_ec;
      bhttp::read(stream, buffer, parser, body_ec);
      if (body_ec) return;
    }
    req.body = std::move(parser.get().body());
    if (req.body.size() > limits.max_body_bytes) __builtin_trap();
    if (!hdr.keep_alive()) return;
  }
}

}  // namespace bk::fuzz
