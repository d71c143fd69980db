// Both ends of the tunnel through the test relay on loopback: our acceptor
// with a local listener on the technician's side, our dialer on the
// customer's side with a local server as its dial address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "helpers.hpp"
#include "rt/runtime.hpp"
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

asio::awaitable<bool> send_all(tcp::socket& s, std::uint64_t seed) {
  ByteSource src(seed);
  Bytes piece(kPiece);
  for (std::size_t sent = 0; sent < kBytes; sent += kPiece) {
    src.fill(piece.data(), kPiece);
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
  }
  co_return true;
}

// Reads the stream's bytes and compares them with the expected ones.
asio::awaitable<bool> receive_all(tcp::socket& s, std::uint64_t seed) {
  ByteSource src(seed);
  Bytes buf(kPiece), want(kPiece);
  std::size_t total = 0;
  bool same = true;
  while (total < kBytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(kPiece, kBytes - total)),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    src.fill(want.data(), n);
    if (std::memcmp(buf.data(), want.data(), n) != 0) same = false;
    total += n;
  }
  co_return same && total == kBytes;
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
asio::awaitable<void> far_end(tcp::socket s, std::shared_ptr<Tally> tally) {
  std::uint64_t seed = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&seed, 8), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    ++tally->far_done;
    co_return;
  }
  auto [sent, checked] = co_await (send_all(s, seed * 2 + 1) && receive_all(s, seed * 2));
  std::uint8_t extra;
  auto [eof, k] = co_await s.async_read_some(asio::buffer(&extra, 1), asio::as_tuple(asio::use_awaitable));
  (void)k;
  if (sent && checked && eof) ++tally->server_ok;
  ++tally->far_done;
}

asio::awaitable<void> far_server(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<Tally> tally) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(asio::make_strand(acc->get_executor()), far_end(std::move(s), tally), asio::detached);
  }
}

asio::awaitable<void> client(tcp::endpoint listener, std::uint64_t seed, std::shared_ptr<Tally> tally) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect(listener, asio::as_tuple(asio::use_awaitable));
  if (!cec) {
    co_await asio::async_write(s, asio::buffer(&seed, 8), asio::as_tuple(asio::use_awaitable));
    auto [sent, checked] = co_await (send_all(s, seed * 2) && receive_all(s, seed * 2 + 1));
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

TEST(ThroughTheRelay, SixtyFourStreamsBothWaysArriveCompleteAndInOrder) {
  rt::Runtime rt(4, 1);
  auto relay = std::make_unique<testing::TestRelay>(rt.executor());
  const std::string token = "e2e-token-0123456789";
  auto customer_stats = std::make_shared<TunnelStats>();
  auto technician_stats = std::make_shared<TunnelStats>();
  auto tally = std::make_shared<Tally>();
  auto far = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint{kLoopback, 0});
  auto listener = std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint{kLoopback, 0});
  std::optional<MuxRun> customer, technician;

  testing::run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    asio::co_spawn(asio::make_strand(rt.executor()), far_server(far, tally), asio::detached);
    auto cws = co_await dial_relay(relay->port(), "/bridge?token=" + token);
    auto tws = co_await dial_relay(relay->port(), "/technician?token=" + token);
    if (!cws || !tws) co_return;
    MuxConfig dialer;  // the application's durations
    dialer.role = MuxRole::dialer;
    dialer.dial_addr = addr_of(*far);
    MuxConfig acceptor;
    acceptor.role = MuxRole::acceptor;
    acceptor.listener = listener;
    customer.emplace(rt.executor(), cws, dialer, customer_stats);
    technician.emplace(rt.executor(), tws, acceptor, technician_stats);
  }());
  ASSERT_TRUE(customer && technician);
  ASSERT_TRUE(relay->wait_paired(token));

  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < kStreams; ++i)
    asio::co_spawn(asio::make_strand(rt.executor()), client(listener->local_endpoint(), 1000 + i, tally), asio::detached);
  const int n = static_cast<int>(kStreams);
  while ((tally->done.load() < n || tally->far_done.load() < n) && Clock::now() - t0 < 120s)
    std::this_thread::sleep_for(20ms);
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

  relay.reset();  // closes both tunnels
  testing::run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await customer->ended(10s));
    EXPECT_TRUE(co_await technician->ended(10s));
    co_await customer->join();
    co_await technician->join();
    far->close();
    listener->close();
    co_await testing::sleep_for(100ms);
  }());
}

}  // namespace
}  // namespace nebu::mux::test
