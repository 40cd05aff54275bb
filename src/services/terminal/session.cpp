#include "services/terminal/session.h"

#include <algorithm>
#include <condition_variable>

#include <boost/json/parse.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "services/docker/exec.h"
#include "services/docker/stdcopy.h"
#include "services/terminalaudit/store.h"

namespace bk::terminal {
namespace {

using terminalaudit::Event;

bool AllowedShell(std::string_view word) {
  static constexpr std::string_view kShells[] = {"/bin/sh",  "sh",        "/bin/ash",     "ash",
                                                 "/bin/bash", "bash",     "/usr/bin/zsh", "zsh"};
  return std::find(std::begin(kShells), std::end(kShells), word) != std::end(kShells);
}

// Runs fn when the scope ends.
template <typename F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F fn) : fn_(std::move(fn)) {}
  ~OnScopeExit() { fn_(); }
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F fn_;
};

// Ends the exec's process when it outlived its session; logs what it did.
void EndLeftover(const std::string& container, const std::string& exec_id) {
  auto ctx = Context::WithTimeout(Context::Background(), Sessions::kHangUpGrace + std::chrono::seconds(5));
  auto ended = docker::EndExec(ctx, exec_id, Sessions::kHangUpGrace);
  ctx->Cancel();
  if (!ended) {
    log::Printf("terminal exec end failed container=%s exec=%s err=%s", container.c_str(), exec_id.c_str(),
                ended.error().message.c_str());
  } else if (*ended == docker::ExecEnd::kNotVisible) {
    log::Printf("terminal exec left running container=%s exec=%s reason=its process is not visible to this server",
                container.c_str(), exec_id.c_str());
  } else if (*ended == docker::ExecEnd::kKilled) {
    log::Printf("terminal exec killed container=%s exec=%s", container.c_str(), exec_id.c_str());
  }
}

// The close status and reason of a session whose output ended because the
// Engine went away (its answer ends the same way as when the process exits).
constexpr int kCloseEngineGone = 1011;
constexpr std::string_view kEngineGoneReason = "the Docker Engine went away";

// Whether the Engine still answers for the exec whose output ended: a
// process that exited (or outlived its output) is told as it is; any other
// answer means the Engine went away. What EndExec does here the clean-up
// would do anyway.
bool EngineAnswers(const std::string& exec_id) {
  auto ctx = Context::WithTimeout(Context::Background(), Sessions::kHangUpGrace + std::chrono::seconds(2));
  auto ended = docker::EndExec(ctx, exec_id, Sessions::kHangUpGrace);
  ctx->Cancel();
  return ended.has_value();
}

// Applies the console sizes asked for, one at a time and at most one per
// kResizeInterval; a size asked for while another waits replaces it.
class Resizer {
 public:
  Resizer(ContextPtr ctx, std::string exec_id) : ctx_(std::move(ctx)), exec_id_(std::move(exec_id)) {
    // Without a thread the console keeps its first size.
    auto started = Thread::Start([this] { loop(); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      log::Printf("terminal resize unavailable exec=%s err=%s", exec_id_.c_str(), started.error().message.c_str());
    }
  }
  ~Resizer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Resizer(const Resizer&) = delete;
  Resizer& operator=(const Resizer&) = delete;

  void Want(internal::Resize size) {
    {
      std::lock_guard lock(mu_);
      pending_ = size;
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      internal::Resize size = *std::exchange(pending_, std::nullopt);
      lock.unlock();
      auto call = Context::WithTimeout(ctx_, std::chrono::seconds(5));
      (void)docker::ResizeExec(call, exec_id_, size.rows, size.cols);
      call->Cancel();
      lock.lock();
      cv_.wait_for(lock, kResizeInterval, [&] { return stop_; });
    }
  }

  ContextPtr ctx_;
  std::string exec_id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<internal::Resize> pending_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  Thread thread_;
};

}  // namespace

std::expected<internal::Resize, internal::ControlRefusal> internal::parseControl(std::string_view text) {
  auto refuse = [](int code, std::string reason) {
    return std::unexpected(ControlRefusal{code, std::move(reason)});
  };
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !doc.is_object()) return refuse(1007, "control message is not a JSON object");
  const auto& o = doc.get_object();
  const auto* type = o.if_contains("type");
  if (!type || !type->is_string()) return refuse(1007, "control message has no type");
  if (type->get_string() != "resize") return refuse(1003, "unknown control message type");
  auto whole = [&](std::string_view key, uint32_t lo, uint32_t hi) -> std::optional<uint32_t> {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    uint64_t n;
    if (v->is_uint64()) {
      n = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      n = static_cast<uint64_t>(v->get_int64());
    } else {
      return std::nullopt;
    }
    return static_cast<uint32_t>(std::clamp<uint64_t>(n, lo, hi));
  };
  auto rows = whole("rows", kMinRows, kMaxRows);
  auto cols = whole("cols", kMinCols, kMaxCols);
  if (!rows || !cols) return refuse(1007, "resize needs whole numbers rows and cols");
  return Resize{*rows, *cols};
}

Result<std::vector<std::string>> parseTerminalCommand(std::string_view cmd) {
  std::vector<std::string> words = str::Fields(str::TrimSpace(cmd));
  if (words.empty()) return std::vector<std::string>{"/bin/sh"};
  if (!AllowedShell(words[0])) {
    return Fail("terminal command " + str::Quote(words[0]) + " is not allowed", ErrorKind::kInvalid);
  }
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "-l") {
      return Fail("terminal command argument " + str::Quote(words[i]) + " is not allowed",
                  ErrorKind::kInvalid);
    }
  }
  return words;
}

std::pair<size_t, Status> internal::WebSocketStreamWriter::Write(std::string_view chunk) {
  std::unique_lock<std::mutex> lock;
  if (mu) lock = std::unique_lock<std::mutex>(*mu);
  std::string joined;
  std::string_view msg = chunk;
  if (!prefix.empty()) {
    joined.reserve(prefix.size() + chunk.size());
    joined.append(prefix).append(chunk);
    msg = joined;
  }
  int type = messageType == kTextMessage && !str::ValidUTF8(msg) ? kBinaryMessage : messageType;
  Status st = conn->Write(type, msg);
  return {chunk.size(), std::move(st)};
}

std::optional<Sessions::Slot> Sessions::TryAcquire() {
  if (!slots_.try_acquire()) return std::nullopt;
  return Slot(this);
}

bool Sessions::audit(const ContextPtr& ctx, const Event& e) const {
  // A failure is logged by the store, at most once a minute.
  return audit_.Append(ctx, e).has_value();
}

void Sessions::Deny(const ContextPtr& ctx, const std::string& container, const std::string& remote,
                    const std::string& command, const std::string& message) {
  Event deny;
  deny.Event = "deny";
  deny.ContainerID = container;
  deny.Remote = remote;
  deny.Command = command;
  deny.Message = message;
  audit(ctx, deny);
}

void Sessions::Run(const ContextPtr& ctx, const Slot&, const SessionRequest& req, Peer& peer) {
  // The attached stream and the output pump live until the pump is joined,
  // which is once both connections are closed.
  std::unique_ptr<docker::HijackedConn> stream;
  Thread output_pump;
  OnScopeExit close_peer([&] {
    peer.Close();
    if (output_pump.joinable()) output_pump.join();
  });

  // The session context; its end closes both connections (the watchdog).
  ContextPtr session = Context::WithTimeout(ctx, kSessionLimit);
  OnScopeExit cancel_session([&] { session->Cancel(); });

  const auto started = std::chrono::steady_clock::now();
  log::Printf("terminal session opened container=%s remote=%s tty=%s rows=%u cols=%u", req.container.c_str(),
              req.remote.c_str(), req.tty ? "true" : "false", req.rows, req.cols);
  OnScopeExit log_close([&] {
    log::Printf("terminal session closed container=%s remote=%s", req.container.c_str(), req.remote.c_str());
  });

  // The opening and closing audit events. Like every event of a session
  // (the "error" below too), both are written whatever the session's context
  // says: a client that leaves right after the upgrade has still opened a
  // session, and its "close" follows an "open".
  Event base;
  base.ContainerID = req.container;
  base.Remote = req.remote;
  base.Command = str::Join(req.command, " ");
  base.TTY = req.tty;
  base.Rows = req.rows;
  base.Cols = req.cols;
  {
    Event open = base;
    open.Event = "open";
    // Fail closed when so configured: no shell without its audit record.
    // The record is written even when the client already went away, so that
    // every "close" has its "open".
    if (!audit(Context::Background(), open) && audit_.FailClosed()) {
      log::Printf("terminal session refused: audit log unavailable container=%s remote=%s", req.container.c_str(),
                  req.remote.c_str());
      (void)peer.Write(kTextMessage, std::string(kAuditUnavailable));
      return;
    }
  }
  OnScopeExit audit_close([&] {
    Event end = base;
    auto err = session->Err();
    if (err && err->Is(ErrorKind::kDeadline)) {
      end.Event = "timeout";
      end.Message = "terminal session timed out";
    } else {
      end.Event = "close";
    }
    end.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
    audit(Context::Background(), end);
  });

  // The process in the container.
  auto attached = docker::ExecTerminal(session, req.container, req.command, req.tty, req.rows, req.cols);
  if (!attached) {
    // The failure names the command but not the console.
    Event failed;
    failed.Event = "error";
    failed.ContainerID = req.container;
    failed.Remote = req.remote;
    failed.Command = base.Command;
    failed.Message = attached.error().message;
    audit(Context::Background(), failed);
    (void)peer.Write(kTextMessage, attached.error().message);
    return;
  }
  stream = std::move(attached->stream);
  const std::string exec_id = attached->exec_id;
  // First of the clean-up: close the stream, then end a process the Engine
  // kept running (a TTY shell does not see its input end).
  OnScopeExit close_stream([&] {
    stream->Close();
    EndLeftover(req.container, exec_id);
  });

  // Watchdog: the session's end closes both connections.
  auto watchdog = session->OnDone([&peer, s = stream.get()] {
    peer.Close();
    s->Close();
  });

  // Output pump: the process's output as messages; its end closes the peer,
  // which ends the input pump's next read.
  auto pump = Thread::Start([&peer, s = stream.get(), tty = req.tty, control = req.control, session, exec_id] {
    std::mutex mu;
    internal::WebSocketStreamWriter out{&peer, kBinaryMessage, "", &mu};
    auto out_sink = [&out](std::string_view chunk) { return out.Write(chunk).second; };
    if (tty) {
      (void)docker::CopyStream(*s, out_sink);
    } else {
      internal::WebSocketStreamWriter err{&peer, control ? kBinaryMessage : kTextMessage, "[stderr] ", &mu};
      auto err_sink = [&err](std::string_view chunk) { return err.Write(chunk).second; };
      (void)docker::Demultiplex(*s, out_sink, err_sink);
    }
    // The output ended while the session runs: the process exited, or the
    // Engine went away, which the client is told with a close status.
    if (!session->Done() && !EngineAnswers(exec_id)) {
      peer.CloseWith(kCloseEngineGone, kEngineGoneReason);
      return;
    }
    peer.Close();
  });
  if (!pump) {
    (void)peer.Write(kTextMessage, pump.error().message);
    return;
  }
  output_pump = std::move(*pump);

  // Under the terminal protocol text messages steer the console.
  std::optional<Resizer> resizer;
  if (req.control && req.tty) resizer.emplace(session, exec_id);

  // Input pump (on this thread): the peer's messages to the process's input.
  for (;;) {
    auto msg = peer.Read();
    if (!msg) break;
    if (msg->type != kTextMessage && msg->type != kBinaryMessage) continue;
    if (req.control && msg->type == kTextMessage) {
      auto ctl = internal::parseControl(msg->data);
      if (!ctl) {
        peer.CloseWith(ctl.error().code, ctl.error().reason);
        break;
      }
      if (resizer) resizer->Want(*ctl);
      continue;
    }
    if (!stream->Write(msg->data)) break;
  }
  resizer.reset();
  // Input done: the clean-up runs in reverse order of the OnScopeExit guards above:
  // close the attached stream (and end a leftover process), the closing
  // audit event, the close log line, cancel the session, close the peer
  // (and join the output pump); the caller then releases the slot.
}

}  // namespace bk::terminal
