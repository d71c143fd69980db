#include "mux/mux.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "logging/log.hpp"
#include "mux/duration.hpp"
#include "mux/events.hpp"
#include "mux/streams.hpp"
#include "rt/hop.hpp"
#include "rt/strand.hpp"

namespace nebu::mux {

using Clock = std::chrono::steady_clock;

// How many times a stall bound the loop looks whether a stream's local side
// has taken anything, while it waits for room in that stream's queue: a
// stream is closed at most a tenth of the bound later than it could be.
constexpr int STALL_LOOKS = 10;

std::string_view role_name(MuxRole r) { return r == MuxRole::acceptor ? "acceptor" : "dialer"; }

std::optional<bool> presence_online(std::string_view text) {
  auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto ev = v.find("event");
  if (ev == v.end() || !ev->is_string() || ev->get_ref<const std::string&>() != "peer") return std::nullopt;
  auto online = v.find("online");
  return online != v.end() && online->is_boolean() && online->get<bool>();
}

std::string cut_reason(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Byte `cut` is the first one dropped; when it continues a character, the
  // whole character goes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

asio::awaitable<MuxResult> send_frame(rt::Sender<Bytes>& writer, const Frame& frame) {
  if (co_await writer.send(frame.encode())) co_return MuxResult(MuxEnd{});
  co_return rt::Err(std::string("websocket writer is gone"));
}

namespace {

std::string debug_nanos(Clock::duration d) {
  return duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Time from `since` to `now`; zero when the clock reads earlier.
Clock::duration elapsed(Clock::time_point since, Clock::time_point now) {
  return now > since ? now - since : Clock::duration::zero();
}

// ------------------------------------------------------------ local connect

struct ConnectOutcome {
  std::optional<tcp::socket> socket;
  std::string error;  // when there is no socket
};

// Resolves "host:port" and tries each address in turn; the last failure is
// the one reported.
asio::awaitable<ConnectOutcome> connect_local(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return ConnectOutcome{std::nullopt, "invalid socket address"};
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    co_return ConnectOutcome{std::nullopt, "invalid port value"};

  std::vector<tcp::endpoint> endpoints;
  error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  if (!aec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port_text, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return ConnectOutcome{std::nullopt, rec.message()};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return ConnectOutcome{std::nullopt, "could not resolve to any address"};

  std::string last;
  for (const auto& ep : endpoints) {
    tcp::socket socket(rt::plain_executor(ex));
    auto [cec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec) co_return ConnectOutcome{std::move(socket), {}};
    last = cec.message();
  }
  co_return ConnectOutcome{std::nullopt, last};
}

asio::awaitable<void> connect_attempt(std::string addr, rt::Sender<ConnectOutcome> result) {
  result.try_send(co_await connect_local(std::move(addr)));
}

// The connect runs as a task of its own, so that the limit holds exactly
// even while a name lookup cannot be interrupted: when the limit passes, the
// attempt is dropped (cancelled) and its late result discarded.
struct LimitedConnect {
  std::optional<ConnectOutcome> outcome;  // nullopt: the limit passed first
};

asio::awaitable<LimitedConnect> connect_within(std::string addr, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::make_queue<ConnectOutcome>(1);
  rt::Task attempt = rt::spawn(rt::make_io_strand(ex), connect_attempt(std::move(addr), std::move(tx)));
  asio::steady_timer timer(ex, limit);
  co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
  ConnectOutcome out;
  switch (rx.try_recv(out)) {
    case rt::TryRecv::Value: co_return LimitedConnect{std::move(out)};
    case rt::TryRecv::Closed: co_return LimitedConnect{ConnectOutcome{std::nullopt, "connect attempt ended"}};
    case rt::TryRecv::Empty: break;
  }
  co_return LimitedConnect{};
}

// ------------------------------------------------------------ reader intake

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

// What the loop does with a Data message whose stream's queue has room
// (`Run::on_message`, `Run::on_data`), done on the reader's strand. Anything
// else is left to the loop: other kinds, malformed frames (the loop ends the
// run on them), unknown streams (it answers Close), full or closed queues
// (it waits for room, or closes the stream).
bool DataIntake::take_idle(ws::WsMessage& m) {
  auto& b = m.data;
  if (b.size() < HEADER_LEN || b[0] != PROTOCOL_VERSION || b[1] != static_cast<std::uint8_t>(FrameKind::Data))
    return false;
  const std::uint32_t declared = read_u32(b.data() + 6);
  if (declared > MAX_PAYLOAD || b.size() != HEADER_LEN + declared) return false;
  const std::uint32_t id = read_u32(b.data() + 2);
  auto entry = table_->lookup(id);
  if (!entry) return false;
  // The payload keeps the message's buffer, as Frame::decode does it; when
  // the queue takes nothing, the header goes back in front.
  std::uint8_t header[HEADER_LEN];
  std::copy(b.begin(), b.begin() + HEADER_LEN, header);
  b.erase(b.begin(), b.begin() + HEADER_LEN);
  if (entry->sender.try_send(b) != rt::TrySend::Ok) {
    b.insert(b.begin(), header, header + HEADER_LEN);
    return false;
  }
  live_.last_rx = Clock::now();
  live_.ping_sent_at.reset();
  NEBU_LOG_TRACE(kLogTarget, "ws <-", logging::debug("kind", std::string(kind_name(FrameKind::Data))),
                 logging::debug("id", fmt::format("Some({})", id)));
  stats_->bytes_down.fetch_add(declared, std::memory_order_relaxed);
  return true;
}

namespace {

// ------------------------------------------------------------ one run

class Run {
 public:
  Run(MuxConfig& cfg, std::shared_ptr<TunnelStats> stats, rt::Sender<Bytes> writer,
      std::shared_ptr<StreamTable> table, Clock::time_point start)
      : cfg_(cfg),
        stats_(std::move(stats)),
        writer_(std::move(writer)),
        table_(std::move(table)),
        live_(start),
        next_tick_(start + cfg.ping_interval) {}

  Clock::time_point next_tick() const { return next_tick_; }
  Liveness& liveness() { return live_; }

  // Each handler answers the run's result when the event ends the run.

  asio::awaitable<std::optional<MuxResult>> on_message(ws::WsMessage m) {
    live_.last_rx = Clock::now();
    live_.ping_sent_at.reset();
    switch (m.kind) {
      case ws::WsMessage::Kind::Text:
        on_text(m.text());
        co_return std::nullopt;
      case ws::WsMessage::Kind::Binary: {
        auto decoded = Frame::decode(std::move(m.data));
        if (!decoded) co_return rt::Err("E-PROTO protocol error: " + decoded.error().to_string());
        Frame& f = decoded.value();
        NEBU_LOG_TRACE(kLogTarget, "ws <-", logging::debug("kind", std::string(kind_name(f.kind()))),
                       logging::debug("id", f.stream_id() ? fmt::format("Some({})", *f.stream_id()) : "None"));
        co_return co_await on_frame(std::move(f));
      }
      case ws::WsMessage::Kind::Ping:
        co_return std::nullopt;
      case ws::WsMessage::Kind::Pong:
        live_.pong_seen = true;
        co_return std::nullopt;
      case ws::WsMessage::Kind::Close:
        NEBU_LOG_INFO(kLogTarget, "peer closed the tunnel", logging::debug("reason", ws::close_frame_debug(m.close)));
        co_return MuxResult(MuxEnd{std::move(m.close)});
      case ws::WsMessage::Kind::End:
        co_return MuxResult(MuxEnd{});
      case ws::WsMessage::Kind::Error:
        co_return rt::Err("E-WS websocket read failed: " + m.error);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<MuxResult>> on_accepted(Accepted a) {
    error_code ignored;
    a.socket.set_option(tcp::no_delay(true), ignored);
    stats_->streams_opened.fetch_add(1, std::memory_order_relaxed);
    if (!co_await send_own(Frame::open(a.id))) {
      a.socket.close(ignored);
      co_return rt::Err(std::string("websocket writer is gone"));
    }
    // No waiting for OpenOk: the reader starts at once.
    co_await register_stream(a.id, std::move(a.socket), table_, writer_, stats_);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<MuxResult>> on_tick() {
    const auto now = Clock::now();
    next_tick_ = now + cfg_.ping_interval;
    const auto quiet = elapsed(live_.last_rx, now);
    if (quiet > cfg_.no_traffic_timeout)
      co_return rt::Err(fmt::format("E-HEARTBEAT no traffic for {}; assuming the tunnel is dead", debug_nanos(quiet)));
    if (!live_.ping_sent_at) {
      live_.ping_sent_at = now;
      if (!co_await send_own(Frame::ping())) co_return rt::Err(std::string("websocket writer is gone"));
      co_return std::nullopt;
    }
    if (!live_.pong_seen) co_return std::nullopt;
    const auto waiting = elapsed(*live_.ping_sent_at, now);
    if (waiting > cfg_.pong_timeout)
      co_return rt::Err(fmt::format("E-HEARTBEAT no pong for {}; tunnel is half-open", debug_nanos(waiting)));
    co_return std::nullopt;
  }

 private:
  void on_text(std::string_view text) {
    if (auto online = presence_online(text)) {
      stats_->peer_online.store(*online);
      NEBU_LOG_INFO(kLogTarget, "pairing state changed", logging::field("peer_online", *online));
      return;
    }
    NEBU_LOG_WARN(kLogTarget, "ignoring unexpected text frame", logging::field("bytes", text.size()));
  }

  // Queues one of the run's own frames. Below the headroom it goes in at
  // once, past data that readers are waiting to queue; beyond it the run
  // waits for room like any sender.
  asio::awaitable<MuxResult> send_own(const Frame& f) {
    if (writer_.size() < WRITER_QUEUE_FRAMES + CONTROL_HEADROOM) {
      if (writer_.force_send(f.encode())) co_return MuxResult(MuxEnd{});
      co_return rt::Err(std::string("websocket writer is gone"));
    }
    co_return co_await send_frame(writer_, f);
  }

  // A failed send of a frame of the dispatch is ignored: the writer's own
  // report ends the run.
  asio::awaitable<void> send_ignoring(const Frame& f) { (void)co_await send_own(f); }

  asio::awaitable<std::optional<MuxResult>> on_frame(Frame f) {
    switch (f.kind()) {
      case FrameKind::Open: {
        const auto id = std::get<Frame::Open>(f.v).id;
        if (cfg_.role == MuxRole::acceptor) {
          NEBU_LOG_WARN(kLogTarget, "ignoring Open on the acceptor side", logging::field("stream", id));
          co_return std::nullopt;
        }
        if (!cfg_.dial_addr) co_return rt::Err(std::string("dialer has no dial address"));
        co_await local_open(id);
        co_return std::nullopt;
      }
      case FrameKind::OpenOk:
        NEBU_LOG_TRACE(kLogTarget, "peer opened the local connection",
                       logging::field("stream", std::get<Frame::OpenOk>(f.v).id));
        co_return std::nullopt;
      case FrameKind::OpenErr: {
        auto& e = std::get<Frame::OpenErr>(f.v);
        stats_->open_failures.fetch_add(1, std::memory_order_relaxed);
        NEBU_LOG_WARN(kLogTarget, "peer could not open the stream", logging::field("stream", e.id),
                      logging::display("reason", e.reason));
        table_->remove(e.id);
        co_return std::nullopt;
      }
      case FrameKind::Data:
        co_await on_data(std::move(std::get<Frame::Data>(f.v)));
        co_return std::nullopt;
      case FrameKind::Close: {
        const auto id = std::get<Frame::Close>(f.v).id;
        if (table_->remove(id)) NEBU_LOG_TRACE(kLogTarget, "closed by peer", logging::field("stream", id));
        co_return std::nullopt;
      }
      case FrameKind::Ping:
        co_await send_ignoring(Frame::pong());
        co_return std::nullopt;
      case FrameKind::Pong:
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> on_data(Frame::Data d) {
    auto entry = table_->lookup(d.id);
    if (!entry) {
      co_await send_ignoring(Frame::close(d.id));
      co_return;
    }
    stats_->bytes_down.fetch_add(d.payload.size(), std::memory_order_relaxed);
    switch (co_await deliver(*entry, d.payload)) {
      case Delivery::Queued:
        co_return;
      case Delivery::Stalled:
        stats_->queue_full_closes.fetch_add(1, std::memory_order_relaxed);
        NEBU_LOG_WARN(kLogTarget, "stream queue full; closing the stream", logging::field("stream", d.id));
        break;
      case Delivery::Closed:
        break;
    }
    entry.reset();
    table_->remove(d.id);
    co_await send_ignoring(Frame::close(d.id));
  }

  enum class Delivery { Queued, Stalled, Closed };

  // Puts the payload into the stream's queue. A full queue is waited on
  // until the stream's local writer makes room; the loop reads nothing from
  // the relay meanwhile, and that is the back-pressure on the sender. The
  // wait gives up once the local side has taken nothing for `stall_timeout`
  // (counted from the last time it is known to have taken bytes, so a writer
  // stuck before this payload came costs the loop only what is left of the
  // bound). Whether it takes anything is looked at STALL_LOOKS times a bound:
  // a local side that reads slowly may drain its socket for seconds before
  // its writer's write completes.
  asio::awaitable<Delivery> deliver(StreamTable::Entry& e, Bytes& payload) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<asio::steady_timer> timer;
    const auto look_every = std::max<Clock::duration>(cfg_.stall_timeout / STALL_LOOKS, std::chrono::milliseconds(1));
    for (;;) {
      switch (e.sender.try_send(payload)) {
        case rt::TrySend::Ok: co_return Delivery::Queued;
        case rt::TrySend::Closed: co_return Delivery::Closed;
        case rt::TrySend::Full: break;
      }
      const auto now = Clock::now();
      const auto deadline = e.progress->last_taken(now) + cfg_.stall_timeout;
      if (now >= deadline) co_return Delivery::Stalled;
      if (!timer) timer.emplace(co_await asio::this_coro::executor);
      timer->expires_at(std::min(deadline, now + look_every));
      co_await (e.sender.wait_room() || timer->async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }

  asio::awaitable<void> local_open(std::uint32_t id) {
    const std::string& addr = *cfg_.dial_addr;
    auto attempt = co_await connect_within(addr, cfg_.connect_timeout);
    if (!attempt.outcome) {
      stats_->open_failures.fetch_add(1, std::memory_order_relaxed);
      NEBU_LOG_WARN(kLogTarget, "local ADB connect timed out", logging::field("stream", id),
                    logging::display("addr", addr));
      co_await send_ignoring(Frame::open_err(id, "connect timeout"));
      co_return;
    }
    if (!attempt.outcome->socket) {
      const std::string& error = attempt.outcome->error;
      stats_->open_failures.fetch_add(1, std::memory_order_relaxed);
      NEBU_LOG_WARN(kLogTarget, "cannot reach the local ADB server", logging::field("stream", id),
                    logging::display("addr", addr), logging::display("error", error));
      co_await send_ignoring(Frame::open_err(id, cut_reason(error)));
      co_return;
    }
    tcp::socket socket = std::move(*attempt.outcome->socket);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    stats_->streams_opened.fetch_add(1, std::memory_order_relaxed);
    if (!co_await send_own(Frame::open_ok(id))) {
      socket.close(ignored);
      co_return;
    }
    // An id still in the table is replaced: its old stream drains and closes.
    co_await register_stream(id, std::move(socket), table_, writer_, stats_);
  }

  MuxConfig& cfg_;
  std::shared_ptr<TunnelStats> stats_;
  rt::Sender<Bytes> writer_;
  std::shared_ptr<StreamTable> table_;
  Liveness live_;
  Clock::time_point next_tick_;
};

// (An optional only because co_spawn needs a default-constructible result.)
asio::awaitable<std::optional<MuxResult>> run_on_strand(ws::WsPtr ws, MuxConfig cfg, std::shared_ptr<TunnelStats> stats,
                                                        Clock::duration write_limit) {
  auto ex = co_await asio::this_coro::executor;

  auto [writer_tx, writer_rx] = rt::make_queue<Bytes>(WRITER_QUEUE_FRAMES);
  auto [errors_tx, errors_rx] = rt::make_queue<std::string>(1);
  // An overdue send makes the writer close the transport, so the read fails
  // too; that failure is the writer's doing and the run ends with its text.
  auto closed_overdue = std::make_shared<std::atomic<bool>>(false);
  rt::Task writer = rt::spawn(ws->executor(),
                              ws_writer_task(std::move(writer_rx), ws, std::move(errors_tx), write_limit, closed_overdue));

  rt::Task acceptor;
  rt::Receiver<Accepted> accepted_rx;
  if (cfg.listener) {
    auto [accepted_tx, rx] = rt::make_queue<Accepted>(ACCEPT_QUEUE_ENTRIES);
    accepted_rx = std::move(rx);
    acceptor = rt::spawn(rt::make_io_strand(ex), accept_loop(cfg.listener, std::move(accepted_tx)));
  }

  auto table = std::make_shared<StreamTable>();
  const auto start = Clock::now();
  stats->streams_opened.store(0);
  stats->peer_online.store(false);
  NEBU_LOG_INFO(kLogTarget, "tunnel multiplexer running", logging::field("role", role_name(cfg.role)));

  std::optional<MuxResult> ending;
  {
    Run run(cfg, stats, writer_tx, table, start);
    EventSources sources(ex, *ws, cfg.listener ? &accepted_rx : nullptr, errors_rx,
                         std::make_shared<DataIntake>(run.liveness(), table, stats));
    while (!ending) {
      LoopEvent e = co_await sources.next(run.next_tick());
      switch (e.kind) {
        case LoopEvent::Kind::Message:
          if (closed_overdue->load() &&
              (e.message.kind == ws::WsMessage::Kind::Error || e.message.kind == ws::WsMessage::Kind::End)) {
            auto text = co_await errors_rx.recv();
            ending = rt::Err(text ? std::move(*text) : std::string("websocket writer stopped"));
            break;
          }
          ending = co_await run.on_message(std::move(e.message));
          break;
        case LoopEvent::Kind::Accepted:
          ending = co_await run.on_accepted(std::move(*e.accepted));
          break;
        case LoopEvent::Kind::WriterError:
          ending = rt::Err(std::move(e.error));
          break;
        case LoopEvent::Kind::WriterStopped:
          ending = rt::Err(std::string("websocket writer stopped"));
          break;
        case LoopEvent::Kind::Tick:
          ending = co_await run.on_tick();
          break;
      }
    }
  }  // the tick wait goes with the sources

  // Teardown: frames still queued for the writer are never sent.
  co_await stop_task(writer);
  if (acceptor) co_await stop_task(acceptor);
  // Every stream queue closes: each local writer drains and half-closes.
  table->clear();
  co_return std::move(ending);
}

}  // namespace

asio::awaitable<MuxResult> run_mux(ws::WsPtr ws, MuxConfig config, std::shared_ptr<TunnelStats> stats) {
  co_return co_await detail::run_mux(std::move(ws), std::move(config), std::move(stats), WRITE_LIMIT);
}

asio::awaitable<MuxResult> detail::run_mux(ws::WsPtr ws, MuxConfig config, std::shared_ptr<TunnelStats> stats,
                                           std::chrono::steady_clock::duration write_limit) {
  // The run's own work (its loop, timers and local connects) stays on one
  // strand whatever executor the caller runs on. Cancelling this await
  // cancels the run at its current wait.
  auto ex = co_await asio::this_coro::executor;
  auto result = co_await rt::await_on(rt::make_io_strand(ex),
                                      run_on_strand(std::move(ws), std::move(config), std::move(stats), write_limit));
  co_return std::move(*result);
}

}  // namespace nebu::mux
