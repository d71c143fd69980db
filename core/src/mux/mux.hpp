#pragma once
// The stream multiplexer: one tunnel over one WebSocket connection to the
// relay, carrying many TCP streams as tunnel frames.
//
// Roles:
//  - dialer: the peer opens streams; each Open is answered by a local connect
//    to `dial_addr` (OpenOk or OpenErr). This is what the application runs.
//  - acceptor: local programs connect to `listener`; each connection gets a
//    new odd stream id and an Open goes to the peer (the technician's end).
//
// Tasks of a run: the WebSocket writer (the only sender of messages), the
// accept loop (acceptor with a listener) and a reader and a writer per local
// connection (streams.hpp). The run's own loop handles one event at a time,
// in a fixed priority order (events.hpp).
//
// Back-pressure: the protocol has no per-stream credit, so the only way to
// slow the peer down is to stop reading the relay. When a stream's queue is
// full, the loop waits for room for that payload (reading nothing meanwhile,
// which pushes back through TCP to the sender) and closes the stream only
// once its local side has taken nothing for `stall_timeout`. A local side
// that reads slowly loses nothing; one that stopped reading ends alone.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/frame.hpp"
#include "mux/stats.hpp"
#include "rt/asio.hpp"
#include "rt/queue.hpp"
#include "rt/result.hpp"
#include "rt/task.hpp"
#include "ws/ws.hpp"

namespace nebu::mux {

inline constexpr std::string_view kLogTarget = "nebu_bridge_core::mux";

// Depths of the data path.
inline constexpr std::size_t WRITER_QUEUE_FRAMES = 512;
// The run's own small frames (OpenOk, OpenErr, Open, Close, Ping, Pong) may
// fill the writer queue this far beyond its depth before the run waits:
// otherwise two ends whose writer queues are full of data, joined by a relay
// that pushes back, wait for each other for ever (each loop stuck sending,
// so neither reads what would let the other's writer go on).
inline constexpr std::size_t CONTROL_HEADROOM = 512;
inline constexpr std::size_t ACCEPT_QUEUE_ENTRIES = 32;
// Payloads from the peer waiting for one stream's local writer.
inline constexpr std::size_t STREAM_QUEUE_PAYLOADS = 128;
// A local writer takes at most this many queued payloads into one write, and
// takes no more once it holds this many bytes (a writer that fell behind
// catches up in large writes without holding a whole queue's worth).
inline constexpr std::size_t WRITE_BATCH = 16;
inline constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;
// A local reader or writer does at most this many reads or writes in a row
// without going through the scheduler (when the socket answers at once).
inline constexpr int INLINE_IO_RUN = 16;
// A local read takes at most this many bytes, read behind room for the header.
inline constexpr std::size_t READ_CHUNK = 32768;
inline constexpr std::size_t READ_BUFFER_LEN = HEADER_LEN + READ_CHUNK;
// One read of a local connection fills up to this many frame buffers (one
// system call for a burst that the connection already holds), each still a
// frame of its own with at most READ_CHUNK bytes.
inline constexpr std::size_t READ_FRAMES = 8;
// A WebSocket send whose transport takes nothing for this long: path is dead.
inline constexpr std::chrono::seconds WRITE_LIMIT{15};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{200};
// Longest OpenErr reason we send, in bytes.
inline constexpr std::size_t MAX_OPEN_ERR_REASON = 200;

// One encoded frame (writer queue) or one Data payload (stream queue).
using Bytes = rt::ByteBuffer;
// How a run ended without a fault: with the relay's close frame when it
// closed with one (the tunnel task shows its code and reason), else empty.
struct MuxEnd {
  std::optional<ws::CloseFrame> close;
};
// Success, or the text the run ended with.
using MuxResult = rt::Result<MuxEnd, std::string>;

enum class MuxRole : std::uint8_t { acceptor = 0, dialer = 1 };
// "acceptor" or "dialer".
std::string_view role_name(MuxRole r);

struct MuxConfig {
  // Dialer: "host:port" connected for each Open ("[::1]:5037" for IPv6).
  std::optional<std::string> dial_addr;
  MuxRole role = MuxRole::dialer;
  // Limit of one local connect for an Open.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // Period of the heartbeat tick.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(5);
  // Age of an unanswered Ping that ends the run, once a WebSocket pong was seen.
  std::chrono::steady_clock::duration pong_timeout = std::chrono::seconds(12);
  // Time without any received message that ends the run.
  std::chrono::steady_clock::duration no_traffic_timeout = std::chrono::seconds(120);
  // How long a stream's local side may take nothing while the loop waits for
  // room in its full queue before the stream is closed. The loop reads
  // nothing meanwhile, so the relay's WebSocket pings go unanswered and the
  // peer's other streams wait: it stays well below `pong_timeout` and below
  // the peer's write limit (WRITE_LIMIT on our own acceptor). A local side
  // that keeps taking bytes, however slowly, is never given up: the loop
  // then waits as long as its writer needs to make room, which with a large
  // socket send buffer and a slow reader can be longer than this bound.
  std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(5);
  // A bound, listening local socket: the accept loop runs on it.
  std::shared_ptr<asio::ip::tcp::acceptor> listener;
};

// Runs one tunnel until the connection ends. Success on the peer's close
// (carrying its close frame) or the end of the message stream; otherwise the
// error text (texts with "E-HEARTBEAT" or "E-PROTO" mark those kinds of
// ending). Stopping the await (cancellation) drops the run at its current
// wait without the teardown.
asio::awaitable<MuxResult> run_mux(ws::WsPtr ws, MuxConfig config, std::shared_ptr<TunnelStats> stats);
namespace detail {
// run_mux with another limit for one WebSocket send (WRITE_LIMIT there).
asio::awaitable<MuxResult> run_mux(ws::WsPtr ws, MuxConfig config, std::shared_ptr<TunnelStats> stats,
                                   std::chrono::steady_clock::duration write_limit);
}  // namespace detail

// Encodes `frame` into the writer queue, waiting for room; fails with
// "websocket writer is gone" once the writer has ended.
asio::awaitable<MuxResult> send_frame(rt::Sender<Bytes>& writer, const Frame& frame);

// Cancels a task and waits until it has ended, however it ended.
using rt::stop_task;

// The heartbeat record of one run.
struct Liveness {
  using Clock = std::chrono::steady_clock;
  explicit Liveness(Clock::time_point start) : last_rx(start) {}
  // When the last WebSocket message of any kind arrived.
  Clock::time_point last_rx;
  // When the outstanding tunnel Ping went out.
  std::optional<Clock::time_point> ping_sent_at;
  // A WebSocket pong has arrived on this connection.
  bool pong_seen = false;
};

// A presence event of the relay: {"event":"peer","online":...}, optionally
// followed by blanks, tabs, line feeds or carriage returns. Answers whether
// the technician's side is online (true only for the boolean true), or
// nullopt when the text is not a presence event.
std::optional<bool> presence_online(std::string_view text);

// `text` cut to at most `max` bytes, never inside a UTF-8 character.
std::string cut_reason(std::string_view text, std::size_t max = MAX_OPEN_ERR_REASON);

}  // namespace nebu::mux
