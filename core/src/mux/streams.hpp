#pragma once
// The tasks of the data path and the table of open streams.
//
//  ws_writer_task     the only sender of WebSocket messages; one frame each,
//                     written together while more wait
//  accept_loop        acceptor role: local connections get ids 1, 3, 5, ...
//  register_stream    enters a stream into the table, starts its two tasks
//  local_reader_task  local bytes to Data frames (built in place, no copy)
//  local_writer_task  Data payloads from the peer to the local connection
//
// The two tasks of a stream share its socket and run on one strand of their
// own, so one read and one write may be outstanding at the same time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mux/mux.hpp"
#include "rt/asio.hpp"
#include "rt/queue.hpp"
#include "ws/ws.hpp"

namespace nebu::mux {

using tcp = asio::ip::tcp;

// What the run reads, while it waits for room in a stream's full queue, to
// tell a local side that reads slowly (which loses nothing) from one that has
// stopped reading. The writer's own moves (taking payloads, a write that
// completes) show the local side taking bytes only coarsely: Linux wakes a
// writer blocked on a full socket only once a good part of the send buffer
// has drained, and that buffer grows to megabytes, so a local side that
// reads a few hundred KB/s can take bytes for many seconds while the writer
// sits in one write. So the bytes that the local socket still holds are
// looked at too: when they fall, the local side has taken some.
class WriterProgress {
 public:
  using Clock = std::chrono::steady_clock;
  // Without a socket, only the writer's moves count.
  WriterProgress() { stamp(); }
  explicit WriterProgress(const std::shared_ptr<tcp::socket>& socket);

  // The writer got somewhere: took payloads, or had bytes accepted.
  void stamp() { at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }
  // The writer is about to wait for room in the local socket: what the socket
  // holds now is what later readings compare with.
  void waiting();
  // The writer's last move.
  Clock::time_point last() const {
    return Clock::time_point(Clock::duration(at_.load(std::memory_order_acquire)));
  }
  // The latest instant at which the local side is known to have taken bytes:
  // the writer's last move, or the reading (at `now` or at an earlier call)
  // that found the socket holding less than before. A fall is dated to the
  // reading that saw it, never earlier. Called by the run only (it keeps
  // what it saw between calls).
  Clock::time_point last_taken(Clock::time_point now);

 private:
  std::weak_ptr<tcp::socket> socket_;  // looked at only while it stands
  tcp::socket::native_handle_type handle_{};
  std::atomic<Clock::rep> at_{0};
  // The writer's reading when it last began to wait, and when it took it.
  std::atomic<std::int64_t> held_{-1};
  std::atomic<Clock::rep> held_at_{0};
  // The run's own: its last reading and when, and the last fall it saw.
  std::int64_t seen_held_ = -1;
  Clock::time_point seen_at_{};
  Clock::time_point seen_fall_{};
};

// Stream id -> the sending end of that stream's queue of payloads. At most
// one entry per id. Each insertion gets a generation number of its own, so a
// stream's reader can remove its own entry without touching one that a
// reused id put in its place. Held only for one insert, lookup or removal;
// nobody waits for anything while holding it.
class StreamTable {
 public:
  struct Entry {
    std::uint64_t generation = 0;
    rt::Sender<Bytes> sender;
    std::shared_ptr<WriterProgress> progress;  // of the stream's local writer
  };

  // Inserts, replacing (and dropping) an entry already under `id`; answers
  // the new entry's generation. Without `progress`, a fresh record stands in.
  std::uint64_t insert(std::uint32_t id, rt::Sender<Bytes> sender, std::shared_ptr<WriterProgress> progress = nullptr);
  // A copy of the entry (a second sender of the stream queue).
  std::optional<Entry> lookup(std::uint32_t id) const;
  // Removes the entry under `id`, whichever it is; true when there was one.
  bool remove(std::uint32_t id);
  // Removes the entry under `id` only when it has `generation`.
  bool remove_if(std::uint32_t id, std::uint64_t generation);
  // Removes every entry.
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint64_t next_generation_ = 1;
};

// One accepted local connection with its new stream id.
struct Accepted {
  std::uint32_t id = 0;
  tcp::socket socket;
};

// The id after `id` in the accept loop's sequence: +2, wrapping modulo 2^32
// (4294967295 is followed by 1).
constexpr std::uint32_t next_stream_id(std::uint32_t id) { return id + 2u; }

// Sends each frame of `frames` as one binary message. Frames that wait behind
// one another leave the connection in one write; the last one waiting is
// written at once, so the writer never idles with a frame held back. A send
// that fails, or whose transport takes nothing for `limit` (the transport is
// then closed), puts its text into `errors` and ends the task. Ends without a
// report once `frames` is closed and empty. Run it on the connection's
// executor.
// `closed_overdue`, when given, is set before the transport of an overdue
// send is closed: the read failure that follows is then this writer's doing.
asio::awaitable<void> ws_writer_task(rt::Receiver<Bytes> frames, ws::WsPtr ws, rt::Sender<std::string> errors,
                                     std::chrono::steady_clock::duration limit = WRITE_LIMIT,
                                     std::shared_ptr<std::atomic<bool>> closed_overdue = nullptr);

// Accepts connections on `listener` for ever, handing each with its id to
// `accepted`; ends when that queue is closed. Ids start at `first_id`.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, rt::Sender<Accepted> accepted,
                                  std::uint32_t first_id = 1);

// Enters stream `id` into the table with a new stream queue and starts its
// reader and writer (detached) on a strand of their own.
asio::awaitable<void> register_stream(std::uint32_t id, tcp::socket socket, std::shared_ptr<StreamTable> table,
                                      rt::Sender<Bytes> writer, std::shared_ptr<TunnelStats> stats);

// Reads the local connection into Data frames for the writer queue; at the
// end sends Close and removes the table entry `generation` of `id`.
asio::awaitable<void> local_reader_task(std::uint32_t id, std::uint64_t generation, std::shared_ptr<tcp::socket> socket,
                                        rt::Sender<Bytes> writer, std::shared_ptr<StreamTable> table,
                                        std::shared_ptr<TunnelStats> stats);

// Writes each payload of `payloads` to the local connection; when the queue
// closes or a write fails, shuts down the sending side. Stamps `progress`
// (when given) whenever it takes payloads or the connection accepts bytes.
asio::awaitable<void> local_writer_task(std::shared_ptr<tcp::socket> socket, rt::Receiver<Bytes> payloads,
                                        std::shared_ptr<WriterProgress> progress = nullptr);

}  // namespace nebu::mux
