#include "mux/streams.hpp"

#include <fmt/format.h>

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <array>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "mux/duration.hpp"
#include "rt/strand.hpp"

namespace nebu::mux {

// ---------------------------------------------------------------- progress

namespace {

// Bytes that the socket holds, not yet taken by the other end (sent but not
// acknowledged, or not sent); -1 where the system does not tell.
std::int64_t held_bytes(tcp::socket::native_handle_type handle) {
#if defined(__linux__)
  int n = 0;
  if (::ioctl(handle, SIOCOUTQ, &n) == 0) return n;
#else
  (void)handle;
#endif
  return -1;
}

// An overdue WebSocket send is looked at this many times per write limit.
constexpr int LOOK_STEPS = 8;

}  // namespace

WriterProgress::WriterProgress(const std::shared_ptr<tcp::socket>& socket)
    : socket_(socket), handle_(socket->native_handle()) {
  stamp();
}

void WriterProgress::waiting() {
  const std::int64_t held = held_bytes(handle_);
  held_.store(held, std::memory_order_relaxed);
  held_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

WriterProgress::Clock::time_point WriterProgress::last_taken(Clock::time_point now) {
  const auto moved = last();
  // A reading compares only with one taken since the writer's last move (a
  // write that the socket accepted makes it hold more).
  if (seen_at_ < moved) seen_held_ = -1;
  std::int64_t before = seen_held_;
  if (before < 0) {
    const auto writer_at = Clock::time_point(Clock::duration(held_at_.load(std::memory_order_acquire)));
    if (writer_at >= moved) before = held_.load(std::memory_order_relaxed);
  }
  // The handle stays open while the socket stands.
  if (auto socket = socket_.lock()) {
    const std::int64_t held = held_bytes(handle_);
    if (held >= 0) {
      if (before >= 0 && held < before) seen_fall_ = now;
      seen_held_ = held;
      seen_at_ = now;
    }
  }
  return std::max(moved, seen_fall_);
}

// ---------------------------------------------------------------- table

std::uint64_t StreamTable::insert(std::uint32_t id, rt::Sender<Bytes> sender,
                                  std::shared_ptr<WriterProgress> progress) {
  if (!progress) progress = std::make_shared<WriterProgress>();
  Entry replaced;
  std::uint64_t generation;
  {
    std::lock_guard lk(m_);
    generation = next_generation_++;
    auto& slot = entries_[id];
    replaced = std::move(slot);
    slot = Entry{generation, std::move(sender), std::move(progress)};
  }
  // `replaced` goes here, outside the lock: its stream queue closes.
  return generation;
}

std::optional<StreamTable::Entry> StreamTable::lookup(std::uint32_t id) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool StreamTable::remove(std::uint32_t id) {
  Entry removed;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

bool StreamTable::remove_if(std::uint32_t id, std::uint64_t generation) {
  Entry removed;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.generation != generation) return false;
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return true;
}

void StreamTable::clear() {
  std::unordered_map<std::uint32_t, Entry> removed;
  {
    std::lock_guard lk(m_);
    removed.swap(entries_);
  }
}

std::size_t StreamTable::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

// ---------------------------------------------------------------- helpers

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// ---------------------------------------------------------------- writer

asio::awaitable<void> ws_writer_task(rt::Receiver<Bytes> frames, ws::WsPtr ws, rt::Sender<std::string> errors,
                                     std::chrono::steady_clock::duration limit,
                                     std::shared_ptr<std::atomic<bool>> closed_overdue) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  // The watch over the send in progress. A send is never raced against a
  // timer (cancelling a WebSocket write kills the connection without telling
  // why); instead an overdue send gets its transport closed, which makes it
  // fail. The timer is not set for every send: it stays armed for some
  // earlier send and, when it fires, either looks at the current send or
  // moves on to the time when that send is due for a look. Everything here
  // runs on the writer's executor, the timer's handler included.
  //
  // A send that outlasts the limit is not yet a dead path. A full socket
  // lets its writer go on only once a good part of its send buffer has
  // drained, and that buffer grows to megabytes, so a peer that reads slowly
  // but steadily can hold one send for far longer than the limit while it
  // takes bytes all along. So a send still unfinished a LOOK_STEPS-th of the
  // limit after its start is looked at every such step: whenever the bytes
  // that the socket holds have changed since the last look, the peer has
  // taken some (they fall as it acknowledges, and rise only when the socket
  // had room again). The send counts as blocked once the looks have seen no
  // change for the whole limit, so a peer that stopped reading is cut no
  // sooner than the limit after its last read, and at most a step or two
  // later than the limit after the send's start. Where the system does not
  // tell what a socket holds, a send is blocked once it outlasts the limit.
  struct Watch {
    explicit Watch(asio::any_io_executor e) : timer(std::move(e)) {}
    asio::steady_timer timer;
    bool armed = false;
    bool sending = false;
    bool blocked = false;
    std::uint64_t send = 0;  // counts the sends
    Clock::time_point start;  // of the send in progress
    Clock::time_point wake;   // where the timer is set
    // The send last looked at, what its socket held then, and when that was
    // first seen.
    std::uint64_t looked_at = 0;
    std::int64_t held = -1;
    Clock::time_point taken_at;
  };
  auto watch = std::make_shared<Watch>(ex);
  struct Disarm {
    std::shared_ptr<Watch> w;
    ~Disarm() { w->timer.cancel(); }  // its handler lets go of the watch
  } disarm{watch};
  std::weak_ptr<ws::WsConnection> conn = ws;
  const Clock::duration step = std::max(Clock::duration(1), limit / LOOK_STEPS);
  auto arm = [watch, closed_overdue, conn, limit, step](auto& self) -> void {
    watch->armed = true;
    watch->timer.expires_at(watch->wake);
    watch->timer.async_wait([watch, closed_overdue, conn, limit, step, self](error_code ec) {
      watch->armed = false;
      if (ec || !watch->sending) return;
      const auto now = Clock::now();
      auto again = [&](Clock::time_point at) {
        watch->wake = at;
        self(self);
      };
      // The send now in progress may have started later than the one the
      // timer was set for.
      if (now < watch->start + step) return again(watch->start + step);
      auto c = conn.lock();
      const std::int64_t held =
          c ? held_bytes(static_cast<tcp::socket::native_handle_type>(c->socket_handle())) : -1;
      if (held < 0) {
        if (now < watch->start + limit) return again(watch->start + limit);
      } else {
        if (watch->looked_at != watch->send || held != watch->held) {
          watch->looked_at = watch->send;
          watch->held = held;
          watch->taken_at = now;
        }
        if (now < watch->taken_at + limit) return again(now + step);
      }
      watch->blocked = true;
      if (closed_overdue) closed_overdue->store(true);
      if (c) c->close_transport();
    });
  };

  // While more frames wait behind the one being sent, each may stay in the
  // connection's write buffer for the next ones to join, and the socket is
  // corked so that what is written shares TCP segments. The last frame that
  // waits goes out with everything held before it, and the socket is
  // uncorked before the writer waits: nothing is held back while it idles.
  // Only this task takes from the queue, so a frame seen waiting is the next
  // one sent (a closed queue still yields what it holds).
  bool corked = false;
  for (;;) {
    if (corked && frames.size() == 0) {
      ws->set_cork(false);
      corked = false;
    }
    auto frame = co_await frames.recv();
    if (!frame) co_return;
    const bool more = frames.size() > 0;
    if (!corked && more) {
      ws->set_cork(true);
      corked = true;
    }
    NEBU_LOG_TRACE(kLogTarget, "ws ->", logging::field("len", frame->size()));
    ++watch->send;
    watch->start = Clock::now();
    watch->sending = true;
    if (!watch->armed) {
      watch->wake = watch->start + step;
      arm(arm);
    }
    error_code ec = co_await ws->send_binary(std::move(*frame), more ? ws::Flush::Later : ws::Flush::Now);
    watch->sending = false;
    std::string report;
    if (watch->blocked)
      report = fmt::format("websocket write blocked for {}; path is dead",
                           duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(limit)));
    else if (ec)
      report = "websocket write failed: " + ec.message();
    else
      continue;
    // When the run has already let go of the channel, the text is dropped.
    errors.try_send(std::move(report));
    co_return;
  }
}

// ---------------------------------------------------------------- acceptor

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, rt::Sender<Accepted> accepted,
                                  std::uint32_t first_id) {
  auto ex = co_await asio::this_coro::executor;
  std::uint32_t next_id = first_id;
  for (;;) {
    tcp::endpoint peer;
    tcp::socket socket(rt::plain_executor(listener->get_executor()));
    auto [ec] = co_await listener->async_accept(socket, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A run that is torn down or dropped cancels the pending accept: that
      // is the loop's end, not a failure to report.
      if (ec == asio::error::operation_aborted) co_return;
      NEBU_LOG_WARN(kLogTarget, "local accept failed", logging::display("error", ec.message()));
      asio::steady_timer pause(ex, ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    const std::uint32_t id = next_id;
    next_id = next_stream_id(next_id);
    NEBU_LOG_DEBUG(kLogTarget, "local connection accepted", logging::field("stream", id),
                   logging::display("peer", endpoint_text(peer)));
    // A closed queue drops the socket with the value, closing the connection.
    if (!co_await accepted.send(Accepted{id, std::move(socket)})) co_return;
  }
}

// ---------------------------------------------------------------- streams

asio::awaitable<void> register_stream(std::uint32_t id, tcp::socket socket, std::shared_ptr<StreamTable> table,
                                      rt::Sender<Bytes> writer, std::shared_ptr<TunnelStats> stats) {
  auto strand = rt::make_io_strand(socket.get_executor());
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  auto [tx, rx] = rt::make_queue<Bytes>(STREAM_QUEUE_PAYLOADS);
  auto progress = std::make_shared<WriterProgress>(shared);
  const std::uint64_t generation = table->insert(id, std::move(tx), progress);
  rt::spawn_detached(strand, local_reader_task(id, generation, shared, std::move(writer), std::move(table), std::move(stats)));
  rt::spawn_detached(strand, local_writer_task(std::move(shared), std::move(rx), std::move(progress)));
  co_return;
}

asio::awaitable<void> local_reader_task(std::uint32_t id, std::uint64_t generation, std::shared_ptr<tcp::socket> socket,
                                        rt::Sender<Bytes> writer, std::shared_ptr<StreamTable> table,
                                        std::shared_ptr<TunnelStats> stats) {
  // Data that is already waiting is read here, without a round through the
  // scheduler; when nothing waits, and after INLINE_IO_RUN such reads in a
  // row (so that other work on this thread gets its turn), the read goes
  // through the reactor as usual.
  error_code nb;
  socket->non_blocking(true, nb);
  int inline_run = nb ? INLINE_IO_RUN : 0;
  // One read scatters into up to READ_FRAMES frame buffers, each with room
  // for its header in front, and every buffer that got bytes leaves as a
  // frame of its own: the frames are those of one read per READ_CHUNK. A
  // buffer that got nothing stays for the next read. A read offers one
  // buffer more than the last one filled, so a connection that trickles
  // holds a single buffer while it waits.
  std::array<Bytes, READ_FRAMES> bufs;
  std::array<asio::mutable_buffer, READ_FRAMES> spaces;
  std::size_t offered = 1;
  bool open = true;
  while (open) {
    for (std::size_t i = 0; i < READ_FRAMES; ++i) {
      if (i >= offered) {
        bufs[i] = Bytes();
        continue;
      }
      if (bufs[i].size() != READ_BUFFER_LEN) bufs[i].resize(READ_BUFFER_LEN);
      spaces[i] = asio::buffer(bufs[i].data() + HEADER_LEN, READ_CHUNK);
    }
    const std::span<const asio::mutable_buffer> into(spaces.data(), offered);
    error_code ec;
    std::size_t n = 0;
    bool read = false;
    if (inline_run < INLINE_IO_RUN) {
      n = socket->read_some(into, ec);
      read = ec != asio::error::would_block && ec != asio::error::try_again;
      inline_run = read ? inline_run + 1 : INLINE_IO_RUN;
    }
    if (!read) {
      inline_run = 0;
      std::tie(ec, n) = co_await socket->async_read_some(into, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      if (ec != asio::error::eof)
        NEBU_LOG_TRACE(kLogTarget, "local read ended", logging::field("stream", id),
                       logging::display("error", ec.message()));
      break;
    }
    if (n == 0) break;
    stats->bytes_up.fetch_add(n, std::memory_order_relaxed);
    offered = std::min(READ_FRAMES, n / READ_CHUNK + 1);
    for (std::size_t i = 0; n > 0; ++i) {
      const std::size_t len = std::min(n, READ_CHUNK);
      n -= len;
      Bytes& buf = bufs[i];
      write_frame_header(buf, static_cast<std::uint8_t>(FrameKind::Data), id, static_cast<std::uint32_t>(len));
      buf.resize(HEADER_LEN + len);
      // The buffer itself becomes the message; each frame waits for room in
      // turn, as a read of its own would.
      open = co_await writer.send(std::move(buf));
      buf = Bytes();
      if (!open) break;
    }
  }
  (void)co_await send_frame(writer, Frame::close(id));
  // Only our own entry: a reused id may have put a newer stream in its place.
  table->remove_if(id, generation);
}

asio::awaitable<void> local_writer_task(std::shared_ptr<tcp::socket> socket, rt::Receiver<Bytes> payloads,
                                        std::shared_ptr<WriterProgress> progress) {
  auto moved_on = [&progress] {
    if (progress) progress->stamp();
  };
  // What is queued when the writer comes round goes out in one gather write
  // (in order, at most WRITE_BATCH payloads or about WRITE_BATCH_BYTES), so
  // that a writer that fell behind catches up with one system call instead
  // of one per payload.
  std::vector<Bytes> batch;
  std::vector<asio::const_buffer> buffers;
  batch.reserve(WRITE_BATCH);
  buffers.reserve(WRITE_BATCH);
  // As the reader does: a write that the socket takes whole at once is done
  // here; what it does not take goes out through the reactor.
  error_code nb;
  socket->non_blocking(true, nb);
  int inline_run = nb ? INLINE_IO_RUN : 0;
  for (;;) {
    auto payload = co_await payloads.recv();
    if (!payload) break;
    moved_on();
    batch.clear();
    std::size_t total = payload->size();
    batch.push_back(std::move(*payload));
    Bytes more;
    while (batch.size() < WRITE_BATCH && total < WRITE_BATCH_BYTES &&
           payloads.try_recv(more) == rt::TryRecv::Value) {
      total += more.size();
      batch.push_back(std::move(more));
    }
    buffers.clear();
    for (const auto& b : batch) buffers.emplace_back(asio::buffer(b));
    error_code ec;
    std::size_t written = 0;
    if (inline_run < INLINE_IO_RUN) {
      written = socket->write_some(buffers, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        written = 0;
      }
      ++inline_run;
    }
    if (ec) break;
    if (written > 0) moved_on();
    if (written < total) {
      inline_run = 0;
      // The rest goes out through the reactor, piece by piece as the local
      // side takes it: each piece counts as progress (a slow reader is not a
      // stalled one). An interrupted write is repeated by Asio.
      std::vector<asio::const_buffer> rest(buffers.begin(), buffers.end());
      bool failed = false;
      while (written < total) {
        auto first = rest.begin();
        std::size_t skip = written;
        while (skip >= first->size()) skip -= (first++)->size();
        *first += skip;
        rest.erase(rest.begin(), first);
        total -= written;
        if (progress) progress->waiting();
        auto [aec, n] = co_await socket->async_write_some(rest, asio::as_tuple(asio::use_awaitable));
        if (aec || n == 0) {
          failed = true;
          break;
        }
        moved_on();
        written = n;
      }
      if (failed) break;
    }
  }
  error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace nebu::mux
