// The Docker Engine API client: HTTP/1.1 over the connection that the
// environment names (engine_config.h).
//
// Errors read as Docker's own client words them:
//   "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?"
//   "Error response from daemon: No such container: abc"
//   "context deadline exceeded" / "context canceled" when the caller's context ended.
//
// A client serves one operation on one thread. Connections whose answer was
// read whole go back to a small pool of idle ones per Engine address, shared
// by all clients: a call takes the newest that is still open (checked when
// taken) or dials. A GET or HEAD that finds its kept-alive connection
// closed before any answer is sent once more on a fresh one. Every call
// obeys its context: its end interrupts a blocked dial, read or write.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "services/docker/engine_config.h"

namespace bk::docker {

using net::Conn;
using net::Reader;

// Query parameters in order; values are escaped when the target is built.
using Query = std::vector<std::pair<std::string, std::string>>;

// A whole Engine answer.
struct EngineResponse {
  int status = 0;
  std::string body;
};

// The body of a streamed answer (logs, a pull), read as it arrives. It owns
// its connection; the context given to Stream interrupts its reads until it
// is destroyed. Read returns 0 at the end of the body.
class ResponseBody : public Reader {
 public:
  ~ResponseBody() override = default;
  // Ends the stream and closes the connection (also from another thread).
  virtual void Close() = 0;
  // Runs fn whenever a Read has to wait for the Engine (see Conn).
  virtual void SetBeforeWait(std::function<void()> fn) = 0;
};

// A connection taken over after the Engine agreed to switch protocols (exec
// attach): raw bytes both ways. Bytes the Engine sent right after its answer
// are returned by the first reads. Thread-safety as Conn: one reader, one
// writer, Close from anywhere (a blocked Read then ends).
class HijackedConn : public Reader {
 public:
  HijackedConn(std::unique_ptr<Conn> conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) { return conn_->Write(data); }
  Status CloseWrite() { return conn_->CloseWrite(); }
  void Close() { conn_->Close(); }

 private:
  std::unique_ptr<Conn> conn_;
  std::string buffered_;  // only touched by the reading thread
  size_t offset_ = 0;
};

class EngineClient {
 public:
  // Reads the environment now (no connection yet).
  static Result<std::unique_ptr<EngineClient>> FromEnv();
  explicit EngineClient(EngineConfig cfg);
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // The API version in use: the pinned one, the negotiated one, or
  // kMaxAPIVersion before Ping.
  const std::string& Version() const { return version_; }

  // GET /_ping; negotiates the version from the API-Version header unless
  // DOCKER_API_VERSION pinned it.
  Status Ping(const ContextPtr& ctx);

  // One request to /v<version><path> with an optional JSON body; the whole
  // answer (at most 64 MiB). A status of 400 or more, or a redirect, is the
  // Engine's error ("Error response from daemon: ...").
  Result<EngineResponse> Do(const ContextPtr& ctx, std::string_view method, std::string_view path,
                            const Query& query = {}, const boost::json::value* body = nullptr);
  // Do, then the body parsed as JSON (an answer that is not JSON is an error).
  Result<boost::json::value> DoJSON(const ContextPtr& ctx, std::string_view method,
                                    std::string_view path, const Query& query = {},
                                    const boost::json::value* body = nullptr);
  // A request whose answer body is read as it comes. The Engine's error
  // status is returned as an error before any body is handed out.
  Result<std::unique_ptr<ResponseBody>> Stream(const ContextPtr& ctx, std::string_view method,
                                               std::string_view path, const Query& query = {},
                                               const boost::json::value* body = nullptr);
  // A request asking the Engine to switch protocols ("Connection: Upgrade",
  // "Upgrade: tcp"), as exec attach does; on an answer of 101 (or 200 from
  // old Engines) the connection is handed over. The context interrupts only
  // this call: afterwards close the stream when your own work ends.
  Result<std::unique_ptr<HijackedConn>> Hijack(const ContextPtr& ctx, std::string_view method,
                                               std::string_view path, const Query& query = {},
                                               const boost::json::value* body = nullptr);

  // Dials a new connection (never a pooled one) and sends a GET of path
  // with the query; the answer is left to the caller, who reads it from
  // the connection (one that waits on many answers in one poll()).
  Result<std::unique_ptr<Conn>> SendGet(const ContextPtr& ctx, std::string_view path, const Query& query = {});

  // A new client for another thread: the same configuration and API
  // version (no Ping needed), no connection yet.
  std::unique_ptr<EngineClient> Sibling() const;

  // Nothing since connections are pooled; kept for callers that end their
  // use of a client early.
  void Close();

  struct Impl;

 private:
  EngineConfig cfg_;
  std::string version_;
  std::unique_ptr<Impl> impl_;
};

// Opens a client from the environment and pings the Engine with ctx; the
// client every service operation starts from. The ping is skipped when a
// pooled connection to the same Engine answered within the last few
// seconds and is still open: the operation's first call then goes out on
// it, and a closed one is dialled afresh, so an Engine that went away is
// still noticed there.
Result<std::unique_ptr<EngineClient>> Connect(const ContextPtr& ctx);
// Connect that always pings (a status check).
Result<std::unique_ptr<EngineClient>> ConnectAndPing(const ContextPtr& ctx);

}  // namespace bk::docker
