// Terminal sessions: a shell in a container, connected to the browser's
// side of a session (the WebSocket, behind the Peer interface) until either
// side ends. At most kSlots sessions run at once, each for at most
// kSessionLimit; every session is recorded in the audit log when it is
// refused, opened, fails and ends; a process the Engine keeps running after
// its session (a TTY shell) is ended.
//
// A session runs on the caller's thread, which pumps the peer's messages
// into the process's standard input, plus one output thread that sends the
// process's output to the peer. The session context's end (the time limit,
// or the caller's context ending) closes both connections, which ends both
// pumps.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace bk::terminalaudit { class Store; struct Event; }

namespace bk::terminal {

// Message types of the peer, as in the WebSocket protocol.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
// Sent instead of a shell when the audit log fails closed.
inline constexpr std::string_view kAuditUnavailable = "terminal audit log unavailable; session refused";

// The terminal protocol a client may ask for. Without it every message is
// input. With it binary messages are input, byte for byte, and text
// messages are JSON control messages: {"type":"resize","rows":R,"cols":C}
// sets the console size (clamped like the starting size; at most one
// resize per kResizeInterval, the latest winning). A control message that
// is not JSON ends the session with close status 1007, one of an unknown
// type with 1003. All output goes out as binary messages.
inline constexpr std::string_view kTerminalProtocol = "berth-keeper.terminal.v1";
inline constexpr auto kResizeInterval = std::chrono::milliseconds(100);

// The console size limits, at start and on resize.
inline constexpr uint32_t kMinRows = 10, kMaxRows = 80, kMinCols = 40, kMaxCols = 240;

// The browser's side of a session. Read is called by one thread, the
// writes by the output pump (serialised by the session), Close from any
// thread at any time (a blocked Read then fails).
class Peer {
 public:
  struct Message {
    int type = kBinaryMessage;
    std::string data;
  };
  virtual ~Peer() = default;
  // The next message; an error once the peer is gone or closed.
  virtual Result<Message> Read() = 0;
  virtual Status Write(int type, std::string_view data) = 0;
  virtual void Close() = 0;
  // Ends the session with a close status and reason, then closes.
  virtual void CloseWith(int code, std::string_view reason) = 0;
};

// The command words of a terminal session from the `cmd` query value:
// blank text is "/bin/sh"; the first word must be one of the allowed shells
// ("terminal command %q is not allowed"), every further word exactly "-l"
// ("terminal command argument %q is not allowed").
Result<std::vector<std::string>> parseTerminalCommand(std::string_view cmd);

// What a session runs.
struct SessionRequest {
  std::string container;
  std::vector<std::string> command;  // parsed words
  bool tty = true;
  uint32_t rows = 24;
  uint32_t cols = 80;
  std::string remote;  // the peer address of the connection, host:port
  bool control = false;  // the client speaks kTerminalProtocol
};

class Sessions {
 public:
  static constexpr int kSlots = 4;
  static constexpr auto kSessionLimit = std::chrono::hours(2);
  // How long a process left by a closed session may take to end after
  // SIGHUP before it is killed.
  static constexpr auto kHangUpGrace = std::chrono::seconds(2);

  // audit receives the events; it must outlive the sessions.
  explicit Sessions(terminalaudit::Store& audit) : audit_(audit) {}

  // A session slot, held from a request's arrival until its clean-up has
  // finished; released on destruction.
  class Slot {
   public:
    explicit Slot(Sessions* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->slots_.release();
    }

   private:
    Sessions* owner_;
  };

  // A free slot, taken without waiting; nothing when all are taken.
  std::optional<Slot> TryAcquire();

  // Appends a "deny" event (a refused request: no slot, a refused command).
  void Deny(const ContextPtr& ctx, const std::string& container, const std::string& remote,
            const std::string& command, const std::string& message);

  // Runs a session with the slot held until it ends: logs and audits its
  // opening, starts the process in the container, pumps both ways, and on
  // the way out closes the stream, ends a process the Engine kept running,
  // audits the end ("close", or "timeout" after kSessionLimit) and logs it.
  // An exec that cannot be started is audited as "error" and its text sent
  // to the peer as one text message. When the opening event cannot be
  // written and the audit log fails closed, kAuditUnavailable is sent
  // instead and nothing starts. The peer is closed when Run returns.
  void Run(const ContextPtr& ctx, const Slot& slot, const SessionRequest& req, Peer& peer);

 private:
  // Whether the event was written.
  bool audit(const ContextPtr& ctx, const terminalaudit::Event& e) const;

  terminalaudit::Store& audit_;
  std::counting_semaphore<kSlots> slots_{kSlots};
};

// ---- helpers, exposed for tests ----
namespace internal {

// A byte sink that sends each chunk as one message of its type, behind its
// prefix. A text message that would not be UTF-8 goes out as binary (a
// browser ends the connection on invalid text). Writers of one peer share
// one mutex so that their messages never interleave.
struct WebSocketStreamWriter {
  Peer* conn = nullptr;
  int messageType = kBinaryMessage;
  std::string prefix;
  std::mutex* mu = nullptr;  // may be absent

  // Sends prefix + chunk. Reports the chunk's length (the prefix is not
  // counted) with the send's error, if any.
  std::pair<size_t, Status> Write(std::string_view chunk);
};

// A control message of the terminal protocol, or why it is refused: the
// close status (1007 for text that is not a JSON object with whole,
// non-negative rows and cols, 1003 for an unknown type) and its reason.
struct Resize {
  uint32_t rows = 0;
  uint32_t cols = 0;  // clamped to the limits
};
struct ControlRefusal {
  int code = 0;
  std::string reason;
};
std::expected<Resize, ControlRefusal> parseControl(std::string_view text);

}  // namespace internal

}  // namespace bk::terminal
