// Beast's synchronous HTTP reads over a Conn: the stream adapter that the
// outbound clients (the Engine client, the HTTP client) hand to
// boost::beast::http::read*. Include it only from .cpp files that use Beast.
#pragma once

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.h"
#include "base/net/conn.h"

namespace bk::net {

// Reads of a Conn in the shape Beast's synchronous reads take. A failed Conn
// read is reported to Beast as connection_aborted and kept in last_error for
// the caller's message; the end of the stream is asio's eof.
class SyncConn {
 public:
  explicit SyncConn(Conn& c) : c_(c) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    namespace asio = boost::asio;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Read(static_cast<char*>(b.data()), b.size());
      if (!r) {
        last_error = r.error();
        ec = asio::error::connection_aborted;
        return 0;
      }
      if (*r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      ec = {};
      received += *r;
      return *r;
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::optional<Error> last_error;  // the Conn error that stopped a read
  size_t received = 0;              // bytes read so far

 private:
  Conn& c_;
};

}  // namespace bk::net
