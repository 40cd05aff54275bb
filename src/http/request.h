// The request and response types of the HTTP layer, free of Beast so that
// handlers compile quickly.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/layer.h"

namespace bk::http {

// Why a request body could not be read: the status and message to answer.
struct BodyError {
  int status = 400;
  std::string message;
};

// One parsed request. Header names are matched ignoring ASCII case.
struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as the client sent it ("/a%20b?x=1")
  std::string raw_path;   // the path as sent ("/a%20b")
  std::string path;       // the unescaped path ("/a b")
  std::string raw_query;  // "x=1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty until ReadBody() ran
  std::string remote_addr;  // peer address of the connection, "ip:port"
  bool tls = false;
  std::map<std::string, std::string> params;  // route parameters (":id" -> "id")
  // Set by the authentication when the request passed it: "full" (no
  // authentication), "write" or "read". Empty: not authenticated.
  std::string rights;
  // Ends when the handler returns and when the client goes away.
  ContextPtr ctx;
  // Set by the server: reads the body into `body`. Nothing left to read
  // afterwards; later calls return the first call's outcome.
  std::function<std::optional<BodyError>()> read_body;

  // First value of the header; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of the query key; present but empty gives "", absent nothing.
  std::optional<std::string> Query(std::string_view key) const;
  // The query value, or fallback when the key is absent.
  std::string QueryOr(std::string_view key, std::string_view fallback) const;
  // Value of the named cookie; nothing when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Route parameter; "" when absent.
  std::string Param(std::string_view name) const;
};

// A file descriptor and the bytes already read from it, handed over when a
// handler takes the connection for another protocol (WebSocket).
struct Hijacked {
  int fd = -1;           // a duplicate of the connection; the caller owns and closes it
  std::string buffered;  // bytes read past the request
};

// Writes one response. Headers and status go out with the first Flush() or
// when the handler returns; a handler that never flushes gets a
// Content-Length answer, one that flushes streams (chunked).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;  // replaces
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
  virtual void DelHeader(std::string_view name) = 0;
  // Sets the status; ignored once the headers are sent.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 unless set). False when the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the headers and what is buffered now. False when the client is gone.
  virtual bool Flush() = 0;
  // True once a status was set or body bytes were written.
  virtual bool Written() const = 0;
  virtual int Status() const = 0;
  virtual size_t BytesWritten() const = 0;
  // Takes the connection: nothing more is written by the server and the
  // connection is not reused. Nothing when already taken or headers sent.
  virtual std::optional<Hijacked> Hijack() = 0;
  // Cuts an answer that cannot be completed: the connection is closed
  // without ending the body, so the client sees the answer fail instead of
  // taking a part for the whole.
  virtual void Abort() = 0;
};

}  // namespace bk::http
