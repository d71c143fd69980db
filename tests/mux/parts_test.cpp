// The multiplexer's small parts: duration texts, the OpenErr cut, presence
// events, stream ids, the stream table and the loop's order of events.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "mux/duration.hpp"
#include "mux/events.hpp"
#include "mux/streams.hpp"
#include "rt/runtime.hpp"

namespace nebu::mux::test {
namespace {

using std::chrono::nanoseconds;

TEST(DurationDebug, PrintsLikeTheHeartbeatTexts) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {15s, "15s"},
      {10s, "10s"},
      {1500ms, "1.5s"},
      {125003ms, "125.003s"},
      {nanoseconds(120'000'000'001), "120.000000001s"},
      {500ms, "500ms"},
      {nanoseconds(1'500'000), "1.5ms"},
      {nanoseconds(80'123'456), "80.123456ms"},
      {std::chrono::microseconds(12), "12\xC2\xB5s"},
      {nanoseconds(1'250), "1.25\xC2\xB5s"},
      {nanoseconds(80), "80ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(-5), "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text) << c.d.count();
}

TEST(CutReason, KeepsAtMost200BytesAndNeverSplitsACharacter) {
  EXPECT_EQ(cut_reason("Connection refused"), "Connection refused");
  EXPECT_EQ(cut_reason(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(cut_reason(std::string(201, 'a')), std::string(200, 'a'));
  // "é" is two bytes: at 199..200 its second byte would be the 201st.
  const std::string two = std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_reason(two), std::string(199, 'a'));
  // Ending exactly at byte 200 it stays whole.
  const std::string whole = std::string(198, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_reason(whole), std::string(198, 'a') + "\xC3\xA9");
  // A four-byte character over the boundary goes back to its first byte.
  const std::string four = std::string(198, 'a') + "\xF0\x9F\x98\x80" + "x";
  EXPECT_EQ(cut_reason(four), std::string(198, 'a'));
}

TEST(Presence, OnlyPeerEventsCount) {
  struct Case {
    const char* text;
    std::optional<bool> online;
  } cases[] = {
      {R"({"event":"peer","online":true})", true},
      {R"({"event":"peer","online":false})", false},
      {R"({"online":true,"event":"peer","extra":[1,2]})", true},
      {R"({"event":"peer"})", false},                   // online missing
      {R"({"event":"peer","online":"true"})", false},   // not a boolean
      {R"({"event":"peer","online":1})", false},
      {R"({"event":"peer","online":true})" "\n", true},  // trailing line feed
      {" \t{\"event\":\"peer\",\"online\":true}\r\n ", true},
      {R"({"event":"peer","online":true}x)", std::nullopt},  // other trailing text
      {R"({"event":"peer","online":true};)", std::nullopt},
      {R"({"event":"Peer","online":true})", std::nullopt},
      {R"({"event":"peers","online":true})", std::nullopt},
      {R"({"event":"other","online":true})", std::nullopt},
      {R"({"online":true})", std::nullopt},
      {R"({"event":1})", std::nullopt},
      {R"(["event","peer"])", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {"\"peer\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(presence_online(c.text), c.online) << c.text;
}

// What the customer's tunnel runs with: the defaults are the application's
// values.
TEST(MuxConfigDefaults, AreTheApplicationsLimits) {
  const MuxConfig c;
  EXPECT_EQ(c.role, MuxRole::dialer);
  EXPECT_FALSE(c.dial_addr);
  EXPECT_FALSE(c.listener);
  EXPECT_EQ(c.connect_timeout, 10s);
  EXPECT_EQ(c.ping_interval, 5s);
  EXPECT_EQ(c.pong_timeout, 12s);
  EXPECT_EQ(c.no_traffic_timeout, 120s);
  EXPECT_EQ(c.stall_timeout, 5s);
  // A stalled stream is given up well before the heartbeat would end the
  // tunnel, and before the peer's writer would call the path dead.
  EXPECT_LT(c.stall_timeout, c.pong_timeout);
  EXPECT_LT(c.stall_timeout, WRITE_LIMIT);
}

TEST(StreamIds, GrowByTwoAndWrapToOne) {
  EXPECT_EQ(next_stream_id(1), 3u);
  EXPECT_EQ(next_stream_id(3), 5u);
  EXPECT_EQ(next_stream_id(4294967293u), 4294967295u);
  EXPECT_EQ(next_stream_id(4294967295u), 1u);
}

TEST(StreamTableTest, ReplacedEntryClosesItsQueueAndIsNotRemovedByItsOldOwner) {
  StreamTable table;
  auto [tx1, rx1] = rt::make_queue<Bytes>(4);
  auto [tx2, rx2] = rt::make_queue<Bytes>(4);
  const auto g1 = table.insert(7, std::move(tx1));
  const auto g2 = table.insert(7, std::move(tx2));
  EXPECT_NE(g1, g2);
  EXPECT_EQ(table.size(), 1u);
  Bytes out;
  EXPECT_EQ(rx1.try_recv(out), rt::TryRecv::Closed);  // the old stream's queue closed
  // The old stream's owner finds a newer entry and leaves it.
  EXPECT_FALSE(table.remove_if(7, g1));
  ASSERT_TRUE(table.lookup(7));
  EXPECT_EQ(table.lookup(7)->generation, g2);
  EXPECT_TRUE(table.remove_if(7, g2));
  EXPECT_FALSE(table.lookup(7));
  EXPECT_EQ(rx2.try_recv(out), rt::TryRecv::Closed);
  EXPECT_FALSE(table.remove(7));
}

TEST(StreamTableTest, ClearClosesEveryQueue) {
  StreamTable table;
  auto [tx1, rx1] = rt::make_queue<Bytes>(4);
  auto [tx2, rx2] = rt::make_queue<Bytes>(4);
  table.insert(1, std::move(tx1));
  table.insert(3, std::move(tx2));
  ASSERT_EQ(table.lookup(1)->sender.try_send(Bytes{1}), rt::TrySend::Ok);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  Bytes out;
  EXPECT_EQ(rx1.try_recv(out), rt::TryRecv::Value);  // queued payloads are still delivered
  EXPECT_EQ(rx1.try_recv(out), rt::TryRecv::Closed);
  EXPECT_EQ(rx2.try_recv(out), rt::TryRecv::Closed);
}

// With every source ready at once, the loop takes them strictly in the order
// WebSocket message, accepted connection, writer error, tick.
TEST(EventOrder, ReadyEventsAreTakenInFixedPriority) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), [](asio::any_io_executor io) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    EXPECT_FALSE(co_await p.server->send_text("one"));
    EXPECT_FALSE(co_await p.server->send_text("two"));
    auto [acc_tx, acc_rx] = rt::make_queue<Accepted>(4);
    auto [err_tx, err_rx] = rt::make_queue<std::string>(1);
    tcp::acceptor listener(ex, {kLoopback, 0});
    tcp::socket c1(ex), c2(ex);
    co_await c1.async_connect(listener.local_endpoint(), asio::use_awaitable);
    co_await c2.async_connect(listener.local_endpoint(), asio::use_awaitable);
    acc_tx.try_send(Accepted{1, co_await listener.async_accept(asio::use_awaitable)});
    acc_tx.try_send(Accepted{3, co_await listener.async_accept(asio::use_awaitable)});
    err_tx.try_send(std::string("websocket write failed: x"));
    err_tx.reset();  // the writer ended after its report
    co_await testing::sleep_for(100ms);  // both texts are at the client now

    EventSources sources(io, *p.client, &acc_rx, err_rx);
    const auto due = Clock::now() - 1ms;
    using K = LoopEvent::Kind;
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
      auto e = sources.poll(due);
      if (!e) break;
      switch (e->kind) {
        case K::Message: order.push_back("ws:" + std::string(e->message.text())); break;
        case K::Accepted: order.push_back("accepted:" + std::to_string(e->accepted->id)); break;
        case K::WriterError: order.push_back("error:" + e->error); break;
        case K::WriterStopped: order.push_back("stopped"); break;
        case K::Tick: order.push_back("tick"); break;
      }
      if (e->kind == K::WriterStopped) break;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ws:one", "ws:two", "accepted:1", "accepted:3",
                                               "error:websocket write failed: x", "stopped"}));
    co_return;
  }(rt.executor()));
}

TEST(EventOrder, TickComesLastAndAClosedAcceptQueueIsSkipped) {
  rt::Runtime rt(2, 1);
  testing::run_on(rt.make_strand(), [](asio::any_io_executor io) -> asio::awaitable<void> {
    auto p = co_await connect_pair();
    auto [acc_tx, acc_rx] = rt::make_queue<Accepted>(4);
    auto [err_tx, err_rx] = rt::make_queue<std::string>(1);
    acc_tx.reset();  // the accept loop has ended
    EventSources sources(io, *p.client, &acc_rx, err_rx);
    EXPECT_FALSE(sources.poll(Clock::now() + 1h));
    auto e = sources.poll(Clock::now() - 1ms);
    EXPECT_TRUE(e && e->kind == LoopEvent::Kind::Tick);
    // Waiting: a WebSocket message that arrives before the tick is taken first.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer later(ex, 50ms);
    co_await later.async_wait(asio::use_awaitable);
    EXPECT_FALSE(co_await p.server->send_text("late"));
    auto w = co_await sources.next(Clock::now() + 10s);
    EXPECT_EQ(w.kind, LoopEvent::Kind::Message);
    EXPECT_EQ(w.message.text(), "late");
    // ...and the tick is waited for when nothing else comes.
    const auto t0 = Clock::now();
    auto t = co_await sources.next(t0 + 30ms);
    EXPECT_EQ(t.kind, LoopEvent::Kind::Tick);
    EXPECT_GE(Clock::now() - t0, 30ms);
    (void)err_tx;
  }(rt.executor()));
}

}  // namespace
}  // namespace nebu::mux::test
