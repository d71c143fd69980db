// Both ends of the tunnel through the test relay on loopback: our acceptor
// with a local listener on the technician's side, our dialer on the
// customer's side with a local server as its dial address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "helpers.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"

namespace nebu::mux::test {
namespace {

constexpr std::size_t kStreams = 64;
constexpr std::size_t kBytes = 4 * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

// A reproducible stream of random bytes per seed: a window sliding over one
// block of random bytes, starting at an offset of its own (cheap to make and
// to check, so the test measures the tunnel, not the generator).
class ByteSource {
 public:
  static constexpr std::size_t kBlock = 1 << 20;
  explicit ByteSource(std::uint64_t seed) : pos_((seed * 104729u) % kBlock) {}
  void fill(std::uint8_t* p, std::size_t n) {
    const Bytes& b = block();
    while (n > 0) {
      const std::size_t k = std::min(n, kBlock - pos_);
      std::memcpy(p, b.data() + pos_, k);
      p += k;
      n -= k;
      pos_ = (pos_ + k) % kBlock;
    }
  }

 private:
  static const Bytes& block() {
    static const Bytes b = [] {
      Bytes out(kBlock);
      std::mt19937_64 rng(20240601);
      for (std::size_t i = 0; i < kBlock; i += 8) {
        const std::uint64_t w = rng();
        std::memcpy(out.data() + i, &w, 8);
      }
      return out;
    }();
    return b;
  }
  std::size_t pos_;
};

// How much one side of a stream sends, and how fast the other side reads it
// (0: as fast as it comes).
struct Transfer {
  std::size_t bytes = kBytes;
  double read_rate = 0;  // bytes per second
};

asio::awaitable<bool> send_all(tcp::socket& s, std::uint64_t seed, Transfer t) {
  ByteSource src(seed);
  Bytes piece(kPiece);
  for (std::size_t sent = 0; sent < t.bytes; sent += kPiece) {
    const std::size_t n = std::min(kPiece, t.bytes - sent);
    src.fill(piece.data(), n);
    auto [ec, k] = co_await asio::async_write(s, asio::buffer(piece.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)k;
    if (ec) co_return false;
  }
  co_return true;
}

// Reads the stream's bytes and compares them with the expected ones; a slow
// reader takes small pieces and keeps to its rate.
asio::awaitable<bool> receive_all(tcp::socket& s, std::uint64_t seed, Transfer t) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t step = t.read_rate > 0 ? std::size_t{16384} : kPiece;
  ByteSource src(seed);
  Bytes buf(step), want(step);
  asio::steady_timer pace(ex);
  const auto start = Clock::now();
  std::size_t total = 0;
  bool same = true;
  while (total < t.bytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(step, t.bytes - total)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    src.fill(want.data(), n);
    if (std::memcmp(buf.data(), want.data(), n) != 0) same = false;
    total += n;
    if (t.read_rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(total) / t.read_rate));
      if (due > Clock::now()) {
        pace.expires_at(due);
        co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  co_return same && total == t.bytes;
}

struct Tally {
  std::atomic<int> server_ok{0};
  std::atomic<int> client_ok{0};
  std::atomic<int> done{0};
  std::atomic<int> far_done{0};
};

// The far end of each stream: reads the stream's seed, then sends its own
// bytes and checks the client's, both at once; then waits for the client to
// close. (Nobody half-closes early: a local end of data ends the whole
// stream in this protocol, and what the peer still sends is refused.)
asio::awaitable<void> far_end(tcp::socket s, std::shared_ptr<Tally> tally, Transfer t) {
  std::uint64_t seed = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&seed, 8), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    ++tally->far_done;
    co_return;
  }
  auto [sent, checked] = co_await (send_all(s, seed * 2 + 1, t) && receive_all(s, seed * 2, t));
  std::uint8_t extra;
  auto [eof, k] = co_await s.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
  (void)k;
  if (sent && checked && eof) ++tally->server_ok;
  ++tally->far_done;
}

asio::awaitable<void> far_server(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Tally> tally, Transfer t = {}) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acc->get_executor()), far_end(std::move(s), tally, t), asio::detached);
  }
}

asio::awaitable<void> client(tcp::endpoint listener, std::uint64_t seed, std::shared_ptr<Tally> tally,
                             Transfer t = {}) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect(listener, asio::as_tuple(asio::use_awaitable));
  if (!cec) {
    co_await asio::async_write(s, asio::buffer(&seed, 8), asio::as_tuple(asio::use_awaitable));
    auto [sent, checked] = co_await (send_all(s, seed * 2, t) && receive_all(s, seed * 2 + 1, t));
    if (sent && checked) ++tally->client_ok;
    s.close();
  }
  ++tally->done;
}

asio::awaitable<ws::WsPtr> dial_relay(std::uint16_t port, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({kLoopback, port}, asio::use_awaitable);
  auto r = co_await ws::client_handshake(std::move(s), ws::ClientHandshake{"127.0.0.1:" + std::to_string(port), target, nullptr, ""});
  EXPECT_TRUE(r.connection) << (r.failure ? r.failure->text : "");
  co_return r.connection;
}

// Both ends through the test relay: our acceptor with a local listener on
// the technician's side, our dialer on the customer's side.
class ThroughTheRelay : public ::testing::Test {
 public:
  rt::Runtime rt{4, 1};
  std::unique_ptr<testing::TestRelay> relay = std::make_unique<testing::TestRelay>(rt.executor());
  const std::string token = "e2e-token-0123456789";
  std::shared_ptr<TunnelStats> customer_stats = std::make_shared<TunnelStats>();
  std::shared_ptr<TunnelStats> technician_stats = std::make_shared<TunnelStats>();
  std::shared_ptr<tcp::acceptor> listener = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint{kLoopback, 0});
  // Local servers of the customer's side, closed at the end.
  std::vector<std::shared_ptr<tcp::acceptor>> servers;
  std::optional<MuxRun> customer, technician;

  // A local server for the customer's side to dial.
  std::shared_ptr<tcp::acceptor> local_server() {
    servers.push_back(std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint{kLoopback, 0}));
    return servers.back();
  }

  // Dials both sides and starts both runs; the customer's dials `server`.
  // `dialer` defaults to the application's limits.
  void start(const tcp::acceptor& server, MuxConfig dialer = {}) {
    testing::run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      auto cws = co_await dial_relay(relay->port(), "/bridge?token=" + token);
      auto tws = co_await dial_relay(relay->port(), "/technician?token=" + token);
      if (!cws || !tws) co_return;
      dialer.role = MuxRole::dialer;
      dialer.dial_addr = addr_of(server);
      MuxConfig acceptor;
      acceptor.role = MuxRole::acceptor;
      acceptor.listener = listener;
      customer.emplace(rt.executor(), cws, dialer, customer_stats);
      technician.emplace(rt.executor(), tws, acceptor, technician_stats);
    }());
    ASSERT_TRUE(customer && technician);
    ASSERT_TRUE(relay->wait_paired(token));
  }

  // Neither run has ended.
  bool both_running() {
    return testing::run_on(rt.make_strand(), [&]() -> asio::awaitable<bool> {
      auto c = co_await customer->ended(0s);
      auto t = co_await technician->ended(0s);
      EXPECT_FALSE(c) << *c;
      EXPECT_FALSE(t) << *t;
      co_return !c && !t;
    }());
  }

  void TearDown() override {
    relay.reset();  // closes both tunnels
    testing::run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      if (customer) {
        EXPECT_TRUE(co_await customer->ended(10s));
        co_await customer->join();
      }
      if (technician) {
        EXPECT_TRUE(co_await technician->ended(10s));
        co_await technician->join();
      }
      for (auto& s : servers) s->close();
      listener->close();
      co_await testing::sleep_for(100ms);
    }());
  }

  // Waits (blocking) until `done` reaches `n` or `limit` passes.
  static void wait_for(const std::atomic<int>& done, int n, Clock::duration limit) {
    const auto t0 = Clock::now();
    while (done.load() < n && Clock::now() - t0 < limit) std::this_thread::sleep_for(20ms);
  }
};

TEST_F(ThroughTheRelay, SixtyFourStreamsBothWaysArriveCompleteAndInOrder) {
  auto tally = std::make_shared<Tally>();
  auto far = local_server();
  asio::co_spawn(asio::make_strand(rt.executor()), far_server(far, tally), asio::detached);
  start(*far);

  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kStreams; ++i)
    asio::co_spawn(asio::make_strand(rt.executor()), client(listener->local_endpoint(), 1000 + i, tally), asio::detached);
  const int n = static_cast<int>(kStreams);
  wait_for(tally->done, n, 120s);
  wait_for(tally->far_done, n, 120s - (Clock::now() - t0));
  const auto took = Clock::now() - t0;
  std::printf("64 x 4 MiB both ways through the relay: %.1f s\n", std::chrono::duration<double>(took).count());
  EXPECT_EQ(tally->done.load(), static_cast<int>(kStreams));
  EXPECT_EQ(tally->far_done.load(), static_cast<int>(kStreams));
  EXPECT_EQ(tally->client_ok.load(), static_cast<int>(kStreams));
  EXPECT_EQ(tally->server_ok.load(), static_cast<int>(kStreams));

  const std::uint64_t each_way = kStreams * kBytes;
  EXPECT_EQ(technician_stats->streams_opened.load(), kStreams);
  EXPECT_EQ(customer_stats->streams_opened.load(), kStreams);
  EXPECT_EQ(technician_stats->bytes_up.load(), each_way + kStreams * 8);  // the seeds too
  EXPECT_EQ(customer_stats->bytes_down.load(), each_way + kStreams * 8);
  EXPECT_EQ(customer_stats->bytes_up.load(), each_way);
  EXPECT_EQ(technician_stats->bytes_down.load(), each_way);
  EXPECT_EQ(customer_stats->queue_full_closes.load() + technician_stats->queue_full_closes.load(), 0u);
  EXPECT_EQ(customer_stats->open_failures.load() + technician_stats->open_failures.load(), 0u);
  EXPECT_TRUE(customer_stats->peer_online.load());
}

// A phone on USB reads more slowly than the relay delivers. One stream
// carries 64 MiB each way, sent at full speed and read at a few MB/s at both
// ends: every byte arrives in order and no stream is closed, because each
// end's loop waits for its slow writer (and so pushes back on the sender)
// instead of giving the stream up.
TEST_F(ThroughTheRelay, SlowLocalReadersLoseNothingInEitherDirection) {
  const Transfer slow{64u << 20, 12e6};
  auto tally = std::make_shared<Tally>();
  auto far = local_server();
  asio::co_spawn(asio::make_strand(rt.executor()), far_server(far, tally, slow), asio::detached);
  start(*far);

  const auto t0 = Clock::now();
  asio::co_spawn(asio::make_strand(rt.executor()), client(listener->local_endpoint(), 7, tally, slow), asio::detached);
  wait_for(tally->done, 1, 120s);
  wait_for(tally->far_done, 1, 10s);
  std::printf("64 MiB each way read at 12 MB/s: %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  EXPECT_EQ(tally->client_ok.load(), 1);
  EXPECT_EQ(tally->server_ok.load(), 1);
  EXPECT_EQ(customer_stats->queue_full_closes.load(), 0u);
  EXPECT_EQ(technician_stats->queue_full_closes.load(), 0u);
  EXPECT_EQ(customer_stats->bytes_down.load(), slow.bytes + 8);
  EXPECT_EQ(technician_stats->bytes_down.load(), slow.bytes);
  EXPECT_TRUE(both_running());
}

// A local connection on the customer's side that stops reading: its stream
// is closed once its writer has been stuck for the bound, the counters say
// so, another stream carries bytes afterwards, and the waiting did not end
// the tunnel. The customer's limits are the application's, scaled down ten
// times (ping 0.5 s, pong 1.2 s, stall 0.5 s), with a WebSocket pong from the
// relay so that the pong limit is in force.
TEST_F(ThroughTheRelay, AStoppedLocalReaderLosesOnlyItsOwnStream) {
  auto logs = testing::LogCapture::install("warn");
  auto server = local_server();
  server->set_option(asio::socket_base::receive_buffer_size(4096));
  MuxConfig dialer;
  dialer.ping_interval = 500ms;
  dialer.pong_timeout = 1200ms;
  dialer.no_traffic_timeout = 12s;
  dialer.stall_timeout = 500ms;
  start(*server, dialer);
  relay->send_pong_to_customer(token);

  testing::run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The first connection is never read; it only has to stay open.
    tcp::socket stuck_client(ex);
    co_await stuck_client.async_connect(listener->local_endpoint(), asio::use_awaitable);
    auto stuck = co_await accept_within(*server, 5s);
    EXPECT_TRUE(stuck);
    if (!stuck) co_return;
    // The technician's program writes at full speed until its stream ends.
    auto writing = std::make_shared<std::atomic<bool>>(true);
    asio::co_spawn(ex, [](tcp::socket& s, std::shared_ptr<std::atomic<bool>> on) -> asio::awaitable<void> {
      Bytes piece(kPiece, 0x5C);
      while (on->load()) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
    }(stuck_client, writing), asio::detached);
    const auto t0 = Clock::now();
    EXPECT_TRUE(co_await ends_within(stuck_client, 20s));  // the customer closed the stream
    std::printf("stopped reader's stream closed after %.2f s\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    writing->store(false);
    EXPECT_EQ(customer_stats->queue_full_closes.load(), 1u);
    EXPECT_EQ(technician_stats->queue_full_closes.load(), 0u);

    // Another stream works.
    tcp::socket second(ex);
    co_await second.async_connect(listener->local_endpoint(), asio::use_awaitable);
    co_await asio::async_write(second, asio::buffer("hello", 5), asio::use_awaitable);
    auto app = co_await accept_within(*server, 5s);
    EXPECT_TRUE(app);
    if (app) {
      auto got = co_await read_within(*app, 5, 5s);
      EXPECT_EQ(got, bytes_of("hello"));
      co_await asio::async_write(*app, asio::buffer("world", 5), asio::use_awaitable);
      auto back = co_await read_within(second, 5, 5s);
      EXPECT_EQ(back, bytes_of("world"));
    }
    // A few heartbeat periods later the tunnel still stands.
    co_await testing::sleep_for(1500ms);
    stuck_client.close();
    second.close();
  }());
  EXPECT_TRUE(both_running());
  EXPECT_EQ(logs->count("stream queue full; closing the stream"), 1u);
  testing::LogCapture::uninstall();
}

}  // namespace
}  // namespace nebu::mux::test
