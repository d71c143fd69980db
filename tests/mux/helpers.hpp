#pragma once
// Test equipment of the multiplexer tests: a WebSocket pair on loopback whose
// server end plays the relay by speaking frames itself, a run of run_mux in
// the background, and small waits with limits.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mux/frame.hpp"
#include "mux/mux.hpp"
#include "rt/asio.hpp"
#include "rt/queue.hpp"
#include "rt/task.hpp"
#include "support/async.hpp"
#include "ws/ws.hpp"

namespace nebu::mux::test {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// The connection under test (client, what run_mux gets) and the relay's end.
struct Pair {
  ws::WsPtr client;
  ws::WsPtr server;
  int client_fd = -1;  // the client's socket, for shutting its sending side
  int server_fd = -1;  // the relay end's socket, for sizing its buffers
};

inline asio::awaitable<Pair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {kLoopback, 0});
  tcp::socket cs(ex);
  co_await cs.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto ss = co_await acc.async_accept(asio::use_awaitable);
  const int fd = cs.native_handle();  // the connections keep these descriptors
  const int sfd = ss.native_handle();
  auto [srv, cli] = co_await (
      ws::server_accept(std::move(ss), nullptr, [](const std::string&) { return 101u; }) &&
      ws::client_handshake(std::move(cs), ws::ClientHandshake{"127.0.0.1", "/bridge?token=abc", nullptr, ""}));
  EXPECT_TRUE(srv.connection) << srv.error;
  EXPECT_TRUE(cli.connection);
  co_return Pair{cli.connection, srv.connection, fd, sfd};
}

// A value from `rx` within `limit`; nullopt on time-out or when closed.
template <class T>
asio::awaitable<std::optional<T>> recv_within(rt::Receiver<T>& rx, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  for (;;) {
    T v{};
    switch (rx.try_recv(v)) {
      case rt::TryRecv::Value: co_return std::optional<T>(std::move(v));
      case rt::TryRecv::Closed: co_return std::nullopt;
      case rt::TryRecv::Empty: break;
    }
    auto r = co_await (rx.wait_ready() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      if (rx.try_recv(v) == rt::TryRecv::Value) co_return std::optional<T>(std::move(v));
      co_return std::nullopt;
    }
  }
}

// The next WebSocket message within `limit`.
inline asio::awaitable<std::optional<ws::WsMessage>> message_within(ws::WsConnection& c, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  for (;;) {
    if (auto m = c.try_receive()) co_return m;
    auto r = co_await (c.wait_ready() || timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return c.try_receive();
  }
}

// The relay's end of a pair: sends and receives tunnel frames.
struct Peer {
  ws::WsPtr ws;

  asio::awaitable<void> send(const Frame& f) { EXPECT_FALSE(co_await ws->send_binary(f.encode())); }
  // For the frame that ends the run: the run may drop the connection before
  // this send's completion comes round, which then reads as cancelled.
  asio::awaitable<void> send_last(const Frame& f) { (void)co_await ws->send_binary(f.encode()); }
  asio::awaitable<void> send_raw(nebu::rt::ByteBuffer bytes) { EXPECT_FALSE(co_await ws->send_binary(std::move(bytes))); }

  // The next binary message (skipping WebSocket pings and pongs, and tunnel
  // Pings when `skip_pings`); nullopt on time-out or at the end.
  asio::awaitable<std::optional<nebu::rt::ByteBuffer>> raw(Clock::duration limit = 5s, bool skip_pings = true) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) co_return std::nullopt;
      auto m = co_await message_within(*ws, left);
      if (!m) co_return std::nullopt;
      using K = ws::WsMessage::Kind;
      if (m->kind == K::Ping || m->kind == K::Pong) continue;
      if (m->kind != K::Binary) co_return std::nullopt;
      if (skip_pings && m->data.size() >= 2 && m->data[1] == static_cast<std::uint8_t>(FrameKind::Ping)) continue;
      co_return std::move(m->data);
    }
  }

  asio::awaitable<std::optional<Frame>> frame(Clock::duration limit = 5s, bool skip_pings = true) {
    auto bytes = co_await raw(limit, skip_pings);
    if (!bytes) co_return std::nullopt;
    auto f = Frame::decode(*bytes);
    EXPECT_TRUE(f.ok());
    if (!f) co_return std::nullopt;
    co_return std::move(f.value());
  }
};

inline std::string outcome(const MuxResult& r) { return r ? std::string("ok") : r.error(); }

// run_mux in the background; `ended` answers "ok" or the error text.
class MuxRun {
 public:
  MuxRun(asio::any_io_executor ex, ws::WsPtr ws, MuxConfig cfg, std::shared_ptr<TunnelStats> stats) {
    auto [tx, rx] = rt::make_queue<std::string>(1);
    rx_ = std::move(rx);
    task_ = rt::spawn(asio::make_strand(ex), body(std::move(ws), std::move(cfg), std::move(stats), std::move(tx)));
  }
  // nullopt: still running after `limit`.
  asio::awaitable<std::optional<std::string>> ended(Clock::duration limit = 10s) {
    if (result_) co_return result_;
    result_ = co_await recv_within(rx_, limit);
    co_return result_;
  }
  // Stops awaiting the run (the caller's stop): dropped at its current wait.
  void drop() { task_.abort(); }
  asio::awaitable<void> join() { co_await task_.join(); }
  // Ends the run the ordinary way, with a close from the relay's end, and
  // waits for it; then gives the per-stream tasks a moment to end. Every
  // test ends its runs like this before the runtime goes away.
  asio::awaitable<void> finish(ws::WsConnection& relay_end) {
    if (!result_) {
      (void)co_await relay_end.send_close(1000, "");
      co_await ended(5s);
    }
    drop();
    co_await join();
    co_await testing::sleep_for(50ms);
  }

 private:
  static asio::awaitable<void> body(ws::WsPtr ws, MuxConfig cfg, std::shared_ptr<TunnelStats> stats,
                                    rt::Sender<std::string> tx) {
    auto r = co_await run_mux(std::move(ws), std::move(cfg), std::move(stats));
    tx.try_send(outcome(r));
  }
  rt::Task task_;
  rt::Receiver<std::string> rx_;
  std::optional<std::string> result_;
};

// Durations that keep the heartbeat out of a test's way.
inline MuxConfig quiet_config(MuxRole role = MuxRole::dialer) {
  MuxConfig c;
  c.role = role;
  c.ping_interval = std::chrono::hours(1);
  c.no_traffic_timeout = std::chrono::hours(2);
  c.pong_timeout = std::chrono::hours(2);
  c.connect_timeout = 5s;
  return c;
}

inline std::string addr_of(const tcp::acceptor& a) { return "127.0.0.1:" + std::to_string(a.local_endpoint().port()); }

inline asio::awaitable<std::optional<tcp::socket>> accept_within(tcp::acceptor& acc, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  tcp::socket s(ex);
  auto r = co_await (acc.async_accept(s, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<tcp::socket>(std::move(s));
}

// Opens stream `id` as the relay would, expects its OPEN_OK, and takes the
// local connection that the run made for it (nullopt: none within 5 s).
inline asio::awaitable<std::optional<tcp::socket>> open_stream(Peer& peer, tcp::acceptor& local, std::uint32_t id) {
  co_await peer.send(Frame::open(id));
  EXPECT_TRUE(co_await peer.frame() == std::optional<Frame>(Frame::open_ok(id)));
  co_return co_await accept_within(local, 5s);
}

// Reads until `n` bytes came, the end, or `limit`.
inline asio::awaitable<nebu::rt::ByteBuffer> read_within(tcp::socket& s, std::size_t n, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  nebu::rt::ByteBuffer out(n);
  asio::steady_timer timer(ex, limit);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await (s.async_read_some(asio::buffer(out.data() + got, n - got), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    auto [ec, k] = std::get<0>(r);
    got += k;
    if (ec) break;
  }
  out.resize(got);
  co_return out;
}

// True when the peer ends the connection (EOF or error) within `limit`,
// discarding whatever data comes first.
inline asio::awaitable<bool> ends_within(tcp::socket& s, Clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  nebu::rt::ByteBuffer buf(65536);
  for (;;) {
    auto r = co_await (s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return false;
    auto [ec, k] = std::get<0>(r);
    (void)k;
    if (ec) co_return true;
  }
}

inline nebu::rt::ByteBuffer bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace nebu::mux::test
