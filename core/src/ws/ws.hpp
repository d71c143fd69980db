#pragma once
// One WebSocket connection (client or server side, plain TCP or TLS),
// behind a small interface that keeps Beast out of every other header:
// Beast runs the opening handshake, our own frame reader and writer the
// connection after it (ws_core.hpp says why).
//
// Receiving: a reader inside the connection reads messages as they come and
// hands each over through a short queue; `try_receive` / `wait_ready` take
// from it, so waiting for the next message can be raced against other events
// and cancelled without harming the connection. An intake (`set_intake`) may
// take binary messages right where they were read instead, which saves the
// hand-over to another thread. Pings and the peer's close are answered by
// the connection itself; pings and pongs are also reported as messages, with
// their payloads. Pings that come while a write is under way get one pong,
// with the latest one's payload, once that write has ended.
//
// Sending: one sender at a time (`send_binary` and friends). The connection
// runs all its I/O on its own strand; calls from other executors hop onto it.
//
// Dropping the last reference closes the socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/asio.hpp"
#include "rt/bytes.hpp"
#include "rt/queue.hpp"

namespace boost::asio::ssl {
class context;
}

namespace nebu::ws {

// Limits of the relay connection.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
inline constexpr std::size_t READ_BUFFER_BYTES = 128 * 1024;
inline constexpr std::size_t WRITE_BUFFER_BYTES = 128 * 1024;
// Largest header of the answer to a client's opening handshake (Beast's own
// parser takes no more either); its body is never read.
inline constexpr std::size_t MAX_ANSWER_HEADER_BYTES = 8192;

// Whether a message sent may wait in the connection's write buffer.
enum class Flush { Now, Later };

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// The debug form of an optional close frame, such as
// Some(CloseFrame { code: Normal, reason: "bye" }) or None.
std::string close_frame_debug(const std::optional<CloseFrame>& f);

struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error };
  Kind kind = Kind::End;
  rt::ByteBuffer data;              // Text (UTF-8), Binary, Ping and Pong payloads
  std::optional<CloseFrame> close;  // Close: the peer's close frame, when it sent one
  std::string error;                // Error: the client's text of the read error

  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Takes binary messages where the connection's reader read them, instead of
// having them queued for `try_receive` (see WsConnection::set_intake).
class WsIntake {
 public:
  virtual ~WsIntake() = default;
  // Runs on the connection's strand with a binary message that no queued
  // message is ahead of. True: the message is taken (and not queued); false:
  // it must be left as it came, and it is queued as usual.
  virtual bool take(WsMessage& m) = 0;
};

// An intake that works for a loop which otherwise takes the connection's
// messages: it takes nothing while the loop is busy, so a message never
// overtakes one the loop is still handling. The loop calls `enter` before it
// looks at the connection's queue and `leave` once it found it empty (a new
// intake counts as busy until then).
class LoopIntake : public WsIntake {
 public:
  void enter() {
    std::lock_guard lk(m_);
    busy_ = true;
  }
  void leave() {
    std::lock_guard lk(m_);
    busy_ = false;
  }
  bool take(WsMessage& m) final {
    std::lock_guard lk(m_);
    return !busy_ && take_idle(m);
  }

 protected:
  // `take` while the loop waits, with `m_` held.
  virtual bool take_idle(WsMessage& m) = 0;
  std::mutex m_;

 private:
  bool busy_ = true;
};

class WsConnection {
 public:
  class Core;
  explicit WsConnection(std::shared_ptr<Core> core);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The next message, when one is waiting. After the end (Close, End or
  // Error) every further call answers End.
  std::optional<WsMessage> try_receive();
  // Returns once `try_receive` has something. Cancel-safe.
  asio::awaitable<void> wait_ready();
  // wait_ready + try_receive.
  asio::awaitable<WsMessage> receive();
  // `listener` is notified whenever `try_receive` may have something new
  // (see rt::Receiver::set_listener). Null removes it.
  void set_ready_listener(std::shared_ptr<rt::Notify> listener) { rx_.set_listener(std::move(listener)); }
  // From now on each binary message that would be queued with nothing
  // ahead of it is first offered to `intake`. Null removes it; once this
  // returns, the previous intake is neither running nor called again.
  // Thread-safe.
  void set_intake(std::shared_ptr<WsIntake> intake);

  // Sends one binary message. With Flush::Now it is written at once, with
  // whatever earlier sends left in the write buffer; with Flush::Later it may
  // wait in the write buffer (at most WRITE_BUFFER_BYTES of them are held)
  // until a later send of any other kind, a send with Flush::Now, `flush`,
  // or a control frame the connection answers with writes it. For a sender
  // that knows more messages follow: they go out in one write instead of one
  // each.
  asio::awaitable<error_code> send_binary(rt::ByteBuffer message, Flush flush = Flush::Now);
  // Writes whatever the write buffer holds.
  asio::awaitable<error_code> flush();
  asio::awaitable<error_code> send_text(std::string message);
  asio::awaitable<error_code> send_ping(std::string payload = {});
  // An unsolicited pong (a keep-alive the peer does not answer).
  asio::awaitable<error_code> send_pong(std::string payload = {});
  // Starts the closing handshake with the given code and reason.
  asio::awaitable<error_code> send_close(std::uint16_t code, std::string reason);

  // Closes the socket at once (ends a stuck send or read). Thread-safe.
  void close_transport();

  // While on, the transport holds back partly filled TCP segments and sends
  // them whole; turning it off sends what it holds at once. For a writer that
  // knows more messages follow the one it sends: they share segments instead
  // of each taking its own. Call on the connection's executor.
  void set_cork(bool on);

  // The transport's socket, for looking at its state (such as the bytes it
  // still holds for the peer); invalid (-1) once the transport is closed.
  // Call on the connection's executor.
  std::intptr_t socket_handle() const;

  // The strand on which the connection does its I/O.
  asio::any_io_executor executor() const;

  // Internal: set once by the module when the connection is made.
  void attach_receiver(rt::Receiver<WsMessage> rx) { rx_ = std::move(rx); }

 private:
  std::shared_ptr<Core> core_;
  rt::Receiver<WsMessage> rx_;
};

using WsPtr = std::shared_ptr<WsConnection>;

// How a client opening handshake failed, classified by what the client saw.
struct HandshakeFailure {
  enum class Kind {
    Io,              // an I/O error (TLS handshake failures included)
    TooManyHeaders,  // the answer had too many headers
    MessageTooLong,  // the answer's header was larger than the client accepts
    Protocol,        // the answer broke the WebSocket protocol
    Url,             // the request could not be made from the URL
    Refused,         // an HTTP answer other than 101
    Other,           // everything else
  };
  Kind kind = Kind::Other;
  std::string text;                         // the client's text of the error
  std::optional<std::uint16_t> http_status;  // Refused: the answer's status
  std::size_t size = 0;                      // MessageTooLong: the bytes received, and
  std::size_t limit = 0;                     // the limit they passed
};

struct ClientHandshake {
  std::string host;    // Host header (the URL's authority)
  std::string target;  // path and query of the request
  // For TLS: the configured client context and the server name to present
  // and verify (without IPv6 brackets). Null context: plain WebSocket.
  asio::ssl::context* tls = nullptr;
  std::string server_name;
};

struct ClientResult {
  WsPtr connection;                        // set on success
  std::optional<HandshakeFailure> failure;  // set on failure
  unsigned http_status = 0;                 // the answer's status (101 on success)
};

// Runs the TLS handshake (when asked) and the WebSocket upgrade on a connected
// socket. Cancelling it (or closing the socket) abandons the connection.
asio::awaitable<ClientResult> client_handshake(asio::ip::tcp::socket socket, ClientHandshake how);

// Server side (the test relay): reads the upgrade request and accepts it,
// or refuses it with the given HTTP status.
struct ServerRequest {
  std::string target;  // path and query as requested
};
struct ServerAccept {
  std::optional<ServerRequest> request;  // set once the request was read
  WsPtr connection;                      // set when accepted
  std::string error;
};
// `decide` gets the request target and answers 101 to accept, any other
// status to refuse with that status.
using AcceptDecision = std::function<unsigned(const std::string& target)>;
// How a refusal goes out: whole (with its Content-Length, then the
// connection closes), or open-ended as some servers send it: no
// Content-Length, the start of a body, and the connection held open until
// the client lets go.
enum class RefusalForm { Complete, OpenEnded };
asio::awaitable<ServerAccept> server_accept(asio::ip::tcp::socket socket, asio::ssl::context* tls,
                                            AcceptDecision decide, RefusalForm form = RefusalForm::Complete);

}  // namespace nebu::ws
