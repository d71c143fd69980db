// The test relay on loopback, driven by real WebSocket clients.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/async.hpp"
#include "support/relay.hpp"
#include "ws/ws.hpp"

using namespace std::chrono_literals;
namespace asio = nebu::asio;
namespace ws = nebu::ws;
using tcp = asio::ip::tcp;
using nebu::testing::run_on;
using nebu::testing::sleep_for;
using nebu::testing::TestRelay;
using Kind = ws::WsMessage::Kind;
using namespace asio::experimental::awaitable_operators;

namespace {

const std::string ONLINE = R"({"event":"peer","online":true})";
const std::string OFFLINE = R"({"event":"peer","online":false})";

// Opens a WebSocket to the relay with this request target.
asio::awaitable<ws::ClientResult> dial_target(asio::any_io_executor io, std::uint16_t port, std::string target) {
  tcp::socket s(io);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return co_await ws::client_handshake(std::move(s),
                                          ws::ClientHandshake{"127.0.0.1:" + std::to_string(port), target, nullptr, ""});
}

asio::awaitable<ws::WsPtr> dial(asio::any_io_executor io, const TestRelay& relay, std::string target) {
  auto r = co_await dial_target(io, relay.port(), std::move(target));
  EXPECT_TRUE(r.connection) << (r.failure ? r.failure->text : "");
  co_return r.connection;
}

// The next message that is not a relay ping.
asio::awaitable<ws::WsMessage> next_non_ping(ws::WsConnection& c) {
  for (;;) {
    auto m = co_await c.receive();
    if (m.kind != Kind::Ping) co_return m;
  }
}

// Message `i` of a series: its size varies (empty ones included), it starts
// with its index and its bytes are a slice of a fixed pseudo-random pattern
// that depends on the index, so a lost, repeated, reordered, cut or altered
// message shows.
const nebu::rt::ByteBuffer& pattern() {
  static const nebu::rt::ByteBuffer p = [] {
    nebu::rt::ByteBuffer v(256 * 1024 + 4096);
    std::uint32_t x = 2463534242u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return v;
  }();
  return p;
}

nebu::rt::ByteBuffer message(std::uint32_t i, std::size_t max_size) {
  std::size_t size = i % 11 == 0 ? 0 : (static_cast<std::size_t>(i) * 7919u) % max_size;
  const auto& p = pattern();
  const std::size_t offset = (i * 97u) % 4096;
  nebu::rt::ByteBuffer m(p.begin() + offset, p.begin() + offset + size);
  for (std::size_t k = 0; k < 4 && k < size; ++k) m[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return m;
}

asio::awaitable<void> send_series(ws::WsPtr c, std::uint32_t n, std::size_t max_size, std::atomic<std::uint32_t>* sent) {
  for (std::uint32_t i = 0; i < n; ++i) {
    auto ec = co_await c->send_binary(message(i, max_size));
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return;
    if (sent) ++*sent;
  }
}

asio::awaitable<void> expect_series(ws::WsPtr c, std::uint32_t n, std::size_t max_size) {
  for (std::uint32_t i = 0; i < n; ++i) {
    auto m = co_await next_non_ping(*c);
    EXPECT_EQ(m.kind, Kind::Binary) << "message " << i;
    if (m.kind != Kind::Binary) co_return;
    if (m.data != message(i, max_size)) {
      ADD_FAILURE() << "message " << i << " differs (" << m.data.size() << " bytes)";
      co_return;
    }
  }
}

asio::awaitable<void> expect_text(ws::WsConnection& c, const std::string& text) {
  auto m = co_await next_non_ping(c);
  EXPECT_EQ(m.kind, Kind::Text);
  EXPECT_EQ(m.text(), text);
}

template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

nebu::rt::ByteBuffer bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TestRelay, ForwardsBothWaysUnchangedAndInOrder) {
  nebu::rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto io = rt.executor();
    auto customer = co_await dial(io, relay, "/bridge?token=t1");
    if (!customer) co_return;
    co_await expect_text(*customer, OFFLINE);
    auto tech = co_await dial(io, relay, "/technician?token=t1");
    if (!tech) co_return;
    co_await expect_text(*customer, ONLINE);
    EXPECT_TRUE(relay.wait_paired("t1", 0ms));

    // Both directions at once, sizes from 0 to 70000 bytes.
    constexpr std::uint32_t N = 300;
    constexpr std::size_t MAX = 70000;
    co_await (send_series(tech, N, MAX, nullptr) && send_series(customer, N, MAX, nullptr) &&
              expect_series(customer, N, MAX) && expect_series(tech, N, MAX));
  }());
}

TEST(TestRelay, SlowSideHoldsUpOnlyItsOwnPairAndLosesNothing) {
  nebu::rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto io = rt.executor();
    auto customer = co_await dial(io, relay, "/bridge?token=slow");
    if (!customer) co_return;
    co_await expect_text(*customer, OFFLINE);  // registered before the technician comes
    auto tech = co_await dial(io, relay, "/technician?token=slow");
    if (!tech) co_return;
    co_await expect_text(*customer, ONLINE);

    // The technician sends while the customer reads nothing, until its sends
    // come to a halt: the relay's outbox and the sockets' buffers are full
    // and the relay waits rather than drops ...
    constexpr std::size_t MAX = 32 * 1024;
    std::atomic<std::uint32_t> sent{0};
    std::atomic<bool> stop{false}, done{false};
    auto sender = [&]() -> asio::awaitable<void> {
      // Far beyond what any buffering here holds: a relay that drops would
      // let all of these through.
      constexpr std::uint32_t LIMIT = 20000;
      while (!stop.load() && sent.load() < LIMIT) {
        auto ec = co_await tech->send_binary(message(sent.load(), MAX));
        EXPECT_FALSE(ec) << ec.message();
        if (ec) break;
        ++sent;
      }
      done = true;
    };
    auto while_stalled = [&]() -> asio::awaitable<void> {
      std::uint32_t last = ~0u;
      for (int still = 0; still < 5;) {
        if (done.load()) {
          ADD_FAILURE() << "the sender never had to wait (" << sent.load() << " messages)";
          co_return;
        }
        co_await sleep_for(20ms);
        auto now = sent.load();
        still = now == last ? still + 1 : 0;
        last = now;
      }
      stop = true;
      EXPECT_GT(last, 256u);  // at least the relay's outbox
      // ... which holds up nothing but this pair.
      auto c2 = co_await dial(io, relay, "/bridge?token=other");
      if (!c2) co_return;
      co_await expect_text(*c2, OFFLINE);
      auto t2 = co_await dial(io, relay, "/technician?token=other");
      if (!t2) co_return;
      co_await expect_text(*c2, ONLINE);
      EXPECT_FALSE(co_await t2->send_binary(bytes("to c2")));
      EXPECT_FALSE(co_await c2->send_binary(bytes("to t2")));
      auto m = co_await next_non_ping(*c2);
      EXPECT_EQ(m.data, bytes("to c2"));
      m = co_await next_non_ping(*t2);
      EXPECT_EQ(m.data, bytes("to t2"));
      EXPECT_EQ(sent.load(), last);  // still waiting
      // Nothing was lost or reordered while the sender waited.
      for (std::uint32_t i = 0;; ++i) {
        while (i == sent.load() && !done.load()) co_await sleep_for(1ms);
        if (i == sent.load()) break;
        m = co_await next_non_ping(*customer);
        EXPECT_EQ(m.kind, Kind::Binary);
        if (m.data != message(i, MAX)) {
          ADD_FAILURE() << "message " << i << " differs (" << m.data.size() << " bytes)";
          co_return;
        }
      }
      EXPECT_FALSE(customer->try_receive());
    };
    co_await (sender() && while_stalled());
  }());
}

TEST(TestRelay, PresenceFollowsTheTechnicianAndPairsSurviveReconnects) {
  nebu::rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto io = rt.executor();
    auto c1 = co_await dial(io, relay, "/bridge?token=p");
    if (!c1) co_return;
    co_await expect_text(*c1, OFFLINE);
    EXPECT_EQ(relay.customer_count("p"), 1);
    EXPECT_FALSE(relay.wait_paired("p", 0ms));

    auto t1 = co_await dial(io, relay, "/technician?token=p");
    if (!t1) co_return;
    co_await expect_text(*c1, ONLINE);
    t1.reset();  // the technician drops its connection
    co_await expect_text(*c1, OFFLINE);
    // Messages meanwhile have nobody to go to (given time to reach the relay
    // before the next technician comes).
    EXPECT_FALSE(co_await c1->send_binary(bytes("nobody")));
    co_await sleep_for(50ms);

    auto t2 = co_await dial(io, relay, "/technician?token=p");
    if (!t2) co_return;
    co_await expect_text(*c1, ONLINE);

    // The customer reconnects: the technician waited, the new customer hears
    // at once that it is there, and the pair forwards again.
    c1.reset();
    EXPECT_TRUE(co_await eventually([&] { return relay.customer_count("p") == 0; }));
    auto c2 = co_await dial(io, relay, "/bridge?token=p");
    if (!c2) co_return;
    co_await expect_text(*c2, ONLINE);
    EXPECT_EQ(relay.customer_count("p"), 1);
    EXPECT_FALSE(co_await t2->send_binary(bytes("down")));
    EXPECT_FALSE(co_await c2->send_binary(bytes("up")));
    auto m = co_await next_non_ping(*c2);
    EXPECT_EQ(m.data, bytes("down"));
    m = co_await next_non_ping(*t2);
    EXPECT_EQ(m.data, bytes("up"));  // "nobody" was not kept for it
  }());
}

TEST(TestRelay, RefusesWithTheStatusAndRecordsTargets) {
  nebu::rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  EXPECT_EQ(relay.base_url(), "ws://127.0.0.1:" + std::to_string(relay.port()));
  EXPECT_EQ(relay.customer_url("a/b"), relay.base_url() + "/bridge?token=a%2Fb");
  EXPECT_EQ(relay.technician_url("abc"), relay.base_url() + "/technician?token=abc");

  struct Case {
    unsigned refuse;
    std::string target;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {403, "/bridge?token=x", 403},   {429, "/bridge?token=x", 429},     {503, "/technician?token=x", 503},
      {0, "/other?token=x", 404},      {0, "/bridge/x?token=x", 404},     {0, "/bridge", 400},
      {0, "/bridge?token=", 400},      {0, "/bridge?token=%zz", 400},     {0, "/bridge?id=1&tok=2", 400},
  };
  std::vector<std::string> expected_targets;
  for (const auto& c : cases) {
    relay.refuse_with(c.refuse);
    auto r = run_on(rt.make_strand(), dial_target(rt.executor(), relay.port(), c.target));
    expected_targets.push_back(c.target);
    ASSERT_TRUE(r.failure) << c.target;
    EXPECT_EQ(r.failure->kind, ws::HandshakeFailure::Kind::Refused) << c.target;
    EXPECT_EQ(r.failure->http_status, c.status) << c.target;
    EXPECT_EQ(r.http_status, c.status) << c.target;
  }
  // Accepting again; the token is percent-decoded and found among others.
  relay.refuse_with(0);
  auto r = run_on(rt.make_strand(), dial_target(rt.executor(), relay.port(), "/bridge?x=1&token=a%2Fb"));
  expected_targets.push_back("/bridge?x=1&token=a%2Fb");
  EXPECT_TRUE(r.connection);
  EXPECT_EQ(r.http_status, 101u);
  // The relay counts a side just after its 101 went out.
  EXPECT_TRUE(run_on(rt.make_strand(), eventually([&] { return relay.customer_count("a/b") == 1; })));
  EXPECT_EQ(relay.seen_targets(), expected_targets);
}

// A flood: pings with the payload asked for, one behind the other, to the
// customer side only, for as long as the customer stays.
TEST(TestRelay, FloodsCustomersWithPings) {
  for (int payload : {0, 125}) {
    SCOPED_TRACE(payload);
    nebu::rt::Runtime rt(2, 1);
    TestRelay::Options opt;
    opt.ping_flood_bytes = payload;
    TestRelay relay(rt.executor(), opt);
    run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
      auto customer = co_await dial(rt.executor(), relay, "/bridge?token=f");
      if (!customer) co_return;
      co_await expect_text(*customer, OFFLINE);
      const std::string want(static_cast<std::size_t>(payload), 'f');
      int pings = 0, wrong = 0;
      while (pings < 20) {
        auto m = co_await customer->receive();
        if (m.kind != Kind::Ping) {
          ADD_FAILURE() << "kind " << static_cast<int>(m.kind) << " " << m.error;
          co_return;
        }
        ++pings;
        if (m.text() != want) ++wrong;
      }
      EXPECT_EQ(wrong, 0);
    }());
  }
}

TEST(TestRelay, PingsBothSidesAndStopsForwardingOnRequest) {
  nebu::rt::Runtime rt(2, 1);
  TestRelay::Options opt;
  opt.ping_interval = 20ms;
  TestRelay relay(rt.executor(), opt);
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto io = rt.executor();
    auto customer = co_await dial(io, relay, "/bridge?token=k");
    auto tech = co_await dial(io, relay, "/technician?token=k");
    if (!customer || !tech) co_return;
    auto count_pings = [](ws::WsPtr c, int want) -> asio::awaitable<void> {
      int pings = 0;
      while (pings < want) {
        auto m = co_await c->receive();
        if (m.kind == Kind::Ping) ++pings;
        else EXPECT_TRUE(m.kind == Kind::Text) << static_cast<int>(m.kind);
        if (m.kind != Kind::Ping && m.kind != Kind::Text) co_return;
      }
    };
    co_await (count_pings(customer, 3) && count_pings(tech, 3));

    // A dead path: nothing gets through, not even pings.
    relay.set_forwarding(false);
    co_await sleep_for(60ms);
    while (customer->try_receive()) {
    }
    while (tech->try_receive()) {
    }
    EXPECT_FALSE(co_await tech->send_binary(bytes("lost")));
    EXPECT_FALSE(co_await customer->send_binary(bytes("lost too")));
    co_await sleep_for(150ms);
    EXPECT_FALSE(customer->try_receive());
    EXPECT_FALSE(tech->try_receive());

    relay.set_forwarding(true);
    EXPECT_FALSE(co_await tech->send_binary(bytes("after")));
    auto m = co_await next_non_ping(*customer);
    EXPECT_EQ(m.kind, Kind::Binary);
    EXPECT_EQ(m.data, bytes("after"));
  }());
}

TEST(TestRelay, SendsClosesAndDropsTheCustomerOnRequest) {
  nebu::rt::Runtime rt(2, 1);
  std::optional<TestRelay> relay(std::in_place, rt.executor());
  ws::WsPtr last;
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto io = rt.executor();
    auto customer = co_await dial(io, *relay, "/bridge?token=c");
    if (!customer) co_return;
    co_await expect_text(*customer, OFFLINE);

    relay->send_text_to_customer("c", "hello");
    relay->send_binary_to_customer("c", {1, 2, 3});
    relay->send_pong_to_customer("c");
    relay->send_text_to_customer("nobody", "ignored");
    relay->close_customer("c", 4000, "going away");
    co_await expect_text(*customer, "hello");
    auto m = co_await customer->receive();
    EXPECT_EQ(m.kind, Kind::Binary);
    EXPECT_EQ(m.data, (nebu::rt::ByteBuffer{1, 2, 3}));
    m = co_await customer->receive();
    EXPECT_EQ(m.kind, Kind::Pong);
    m = co_await customer->receive();
    EXPECT_EQ(m.kind, Kind::Close);
    EXPECT_EQ(ws::close_frame_debug(m.close), "Some(CloseFrame { code: 4000, reason: \"going away\" })");
    m = co_await customer->receive();
    EXPECT_EQ(m.kind, Kind::End);
    EXPECT_TRUE(co_await eventually([&] { return relay->customer_count("c") == 0; }));

    // A drop ends the stream without a close.
    auto again = co_await dial(io, *relay, "/bridge?token=c");
    if (!again) co_return;
    co_await expect_text(*again, OFFLINE);
    relay->drop_customer("c");
    m = co_await again->receive();
    EXPECT_TRUE(m.kind == Kind::End || m.kind == Kind::Error) << static_cast<int>(m.kind);
    EXPECT_TRUE(co_await eventually([&] { return relay->customer_count("c") == 0; }));

    last = co_await dial(io, *relay, "/bridge?token=c");
    if (last) co_await expect_text(*last, OFFLINE);
  }());
  ASSERT_TRUE(last);
  // Destroying the relay ends the connections it still has.
  relay.reset();
  run_on(rt.make_strand(), [&]() -> asio::awaitable<void> {
    auto m = co_await last->receive();
    EXPECT_TRUE(m.kind == Kind::End || m.kind == Kind::Error) << static_cast<int>(m.kind);
  }(), 5s);
}

}  // namespace

namespace {

// Cancelling a send or a handshake while it completes on the connection's
// strand (a writer stopped at teardown, a handshake under a time limit, the
// relay shutting down mid-upgrade) must be harmless, however the two race.
TEST(TestRelay, CancellationRacingCompletionIsHarmless) {
  nebu::rt::Runtime rt(2, 1);
  std::optional<TestRelay> relay(std::in_place, rt.executor());
  auto strand = rt.make_strand();
  run_on(strand, [&]() -> asio::awaitable<void> {
    auto io = rt.executor();
    auto customer = co_await dial(io, *relay, "/bridge?token=race");
    auto tech = co_await dial(io, *relay, "/technician?token=race");
    if (!customer || !tech) co_return;
    for (int i = 0; i < 300; ++i) {
      auto send = nebu::rt::spawn(strand, [](ws::WsPtr c) -> asio::awaitable<void> {
        co_await c->send_binary(nebu::rt::ByteBuffer(64, 1));
      }(tech));
      for (int k = 0; k < i % 4; ++k) co_await asio::post(strand, asio::use_awaitable);
      co_await nebu::rt::stop_task(send);
      auto handshake = nebu::rt::spawn(strand, [](asio::any_io_executor io, std::uint16_t port) -> asio::awaitable<void> {
        co_await dial_target(io, port, "/technician?token=other");
      }(io, relay->port()));
      for (int k = 0; k < i % 7; ++k) co_await asio::post(strand, asio::use_awaitable);
      co_await nebu::rt::stop_task(handshake);
    }
  }(), 30s);
  relay.reset();
}

}  // namespace
