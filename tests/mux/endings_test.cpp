// How a run ends: every ending of the failure table with its text, the
// heartbeat with small durations, the priority of ready events, and what
// the teardown (or its absence when the run is dropped) leaves behind.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>

#include "helpers.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"

namespace nebu::mux::test {
namespace {

using testing::LogCapture;

class Endings : public ::testing::Test {
 public:
  void SetUp() override { logs = LogCapture::install(); }
  void TearDown() override { LogCapture::uninstall(); }
  std::shared_ptr<LogCapture> logs;
  rt::Runtime rt{2, 1};
  std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
};

// The duration inside a heartbeat text, in milliseconds (-1 when the text
// does not have the expected form).
double heartbeat_ms(const std::string& text, const std::string& what, const std::string& tail) {
  std::smatch m;
  std::regex re("^E-HEARTBEAT " + what + " for ([0-9]+(\\.[0-9]+)?)(ms|s); " + tail + "$");
  if (!std::regex_match(text, m, re)) return -1;
  const double v = std::stod(m[1].str());
  return m[3].str() == "s" ? v * 1000 : v;
}

TEST_F(Endings, ThePeersCloseAndTheEndOfTheStreamAreSuccess) {
  struct Case {
    std::uint16_t code;
    const char* reason;
    const char* logged;
  } cases[] = {
      {1000, "bye", "Some(CloseFrame { code: 1000, reason: \"bye\" })"},
      {0, "", "None"},  // a close message without a close frame
  };
  for (const auto& c : cases) {
    logs->clear();
    testing::run_on(rt.make_strand(), [](Endings* t, Case c) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = co_await connect_pair();
      MuxRun run(ex, p.client, quiet_config(), t->stats);
      p.client.reset();
      EXPECT_FALSE(co_await p.server->send_close(c.code, c.reason));
      EXPECT_EQ(co_await run.ended(), std::optional<std::string>("ok"));
      co_await run.finish(*p.server);
    }(this, c));
    auto closed = logs->with_message("peer closed the tunnel");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, logging::LogLevel::Info);
    EXPECT_EQ(closed[0].get("reason"), c.logged);
  }

  logs->clear();
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, quiet_config(), t->stats);
    p.client.reset();
    p.server.reset();  // the relay's end goes away without a close
    EXPECT_EQ(co_await run.ended(), std::optional<std::string>("ok"));
  }(this));
  EXPECT_EQ(logs->count("peer closed the tunnel"), 0u);
}

TEST_F(Endings, ProtocolAndReadErrorsEndTheRun) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, quiet_config(), t->stats);
    p.client.reset();
    // The send may be reported as cancelled: the run can end on these bytes
    // and drop the connection before the sender's completion comes round.
    (void)co_await p.server->send_binary(Bytes(9, 1));
    EXPECT_EQ(co_await run.ended(), std::optional<std::string>("E-PROTO protocol error: frame too short: 9 bytes"));
    co_await run.finish(*p.server);
  }(this));
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, quiet_config(), t->stats);
    p.client.reset();
    // More than the connection accepts in one message: its read fails.
    // (the send itself may fail: the client gives up on the connection)
    (void)co_await p.server->send_binary(Bytes(ws::MAX_MESSAGE_BYTES + 1, 0));
    auto end = co_await run.ended();
    EXPECT_TRUE(end);
    if (end) {
      const std::string prefix = "E-WS websocket read failed: ";
      EXPECT_EQ(end->rfind(prefix, 0), 0u) << *end;
      EXPECT_GT(end->size(), prefix.size());
    }
    co_await run.finish(*p.server);
  }(this));
}

TEST_F(Endings, AnOpenWithoutADialAddress) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, quiet_config(MuxRole::dialer), t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send_last(Frame::open(1));
    EXPECT_EQ(co_await run.ended(), std::optional<std::string>("dialer has no dial address"));
    co_await run.finish(*p.server);
  }(this));
}

TEST_F(Endings, NoTrafficEndsTheRunAfterOnePing) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.ping_interval = 30ms;
    cfg.no_traffic_timeout = 150ms;
    cfg.pong_timeout = 60ms;  // no WebSocket pong seen: never applies
    const auto t0 = Clock::now();
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    auto end = co_await run.ended();
    EXPECT_TRUE(end);
    if (!end) co_return;
    const double ms = heartbeat_ms(*end, "no traffic", "assuming the tunnel is dead");
    EXPECT_GT(ms, 150) << *end;
    EXPECT_LT(ms, 1000) << *end;
    EXPECT_GE(Clock::now() - t0, 150ms);
    // Exactly one Ping went out, with id 0: at most one is outstanding.
    Peer peer{p.server};
    EXPECT_EQ(co_await peer.raw(2s, false), std::optional<Bytes>(Frame::ping().encode()));
    EXPECT_FALSE(co_await peer.raw(200ms, false));
    co_await run.finish(*p.server);
  }(this));
}

TEST_F(Endings, AnUnansweredPingEndsTheRunOnceAPongWasSeen) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    // A WebSocket pong reaches the connection before the run starts.
    EXPECT_FALSE(co_await p.client->send_ping());
    co_await testing::sleep_for(50ms);
    auto cfg = quiet_config();
    cfg.ping_interval = 30ms;
    cfg.pong_timeout = 100ms;
    cfg.no_traffic_timeout = 10s;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    auto end = co_await run.ended();
    EXPECT_TRUE(end);
    if (!end) co_return;
    const double ms = heartbeat_ms(*end, "no pong", "tunnel is half-open");
    EXPECT_GT(ms, 100) << *end;
    EXPECT_LT(ms, 1000) << *end;
    co_await run.finish(*p.server);
  }(this));
}

TEST_F(Endings, WebSocketPingsPostponeTheHeartbeatAndGetNoFrame) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.ping_interval = 30ms;
    cfg.no_traffic_timeout = 150ms;
    const auto t0 = Clock::now();
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(co_await p.server->send_ping());
      co_await testing::sleep_for(50ms);
    }
    EXPECT_FALSE(co_await run.ended(0ms));  // still running after 500 ms
    auto end = co_await run.ended();
    EXPECT_TRUE(end && heartbeat_ms(*end, "no traffic", "assuming the tunnel is dead") > 150) << end.value_or("");
    EXPECT_GE(Clock::now() - t0, 600ms);
    // Only the heartbeat's own Pings reached the relay.
    Peer peer{p.server};
    int pings = 0;
    while (auto f = co_await peer.raw(200ms, false)) {
      EXPECT_EQ(*f, Frame::ping().encode());
      ++pings;
    }
    EXPECT_GE(pings, 2);
    co_await run.finish(*p.server);
  }(this));
}

TEST_F(Endings, AWriterThatCannotSendEndsTheRunWithItsText) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    ::shutdown(p.client_fd, SHUT_WR);  // reading still works, sending fails
    auto cfg = quiet_config();
    cfg.ping_interval = 20ms;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    EXPECT_EQ(co_await run.ended(), std::optional<std::string>("websocket write failed: Broken pipe"));
    co_await run.finish(*p.server);
  }(this));
}

// A send that stays unfinished makes the writer close the transport, so the
// read fails as well: the run still ends with the writer's text.
TEST_F(Endings, AnOverdueSendEndsTheRunWithTheWritersText) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    tcp::acceptor adb(ex, {kLoopback, 0});
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(adb);
    auto [tx, rx] = rt::make_queue<std::string>(1);
    auto run = rt::spawn(asio::make_strand(ex),
                         [](ws::WsPtr ws, MuxConfig c, std::shared_ptr<TunnelStats> s,
                            rt::Sender<std::string> out) -> asio::awaitable<void> {
                           out.try_send(outcome(co_await detail::run_mux(std::move(ws), std::move(c), std::move(s), 300ms)));
                         }(p.client, cfg, t->stats, std::move(tx)));
    p.client.reset();
    Peer relay{p.server};
    co_await relay.send(Frame::open(1));
    auto local = co_await accept_within(adb, 5s);
    EXPECT_TRUE(local);
    if (!local) co_return;
    // The local side sends without end; the relay's end reads nothing more.
    auto flood = rt::spawn(asio::make_strand(ex), [](tcp::socket& s) -> asio::awaitable<void> {
      const Bytes chunk(1 << 16, 0x5a);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }(*local));
    EXPECT_EQ(co_await recv_within(rx, 20s), std::optional<std::string>("websocket write blocked for 300ms; path is dead"));
    local->close();
    co_await rt::stop_task(flood);
    co_await run.join();
    p.server.reset();
    co_await testing::sleep_for(50ms);
  }(this));
}

// A message and a due tick are ready together: the message goes first (here
// a close, so the run ends with success instead of the heartbeat's text).
TEST_F(Endings, AWaitingMessageGoesBeforeADueTick) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    EXPECT_FALSE(co_await p.server->send_close(1000, "first"));
    co_await testing::sleep_for(100ms);  // the close waits at the connection
    auto cfg = quiet_config();
    cfg.ping_interval = 0ms;  // the first tick is due at once...
    cfg.no_traffic_timeout = 0ms;  // ...and would end the run
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    EXPECT_EQ(co_await run.ended(), std::optional<std::string>("ok"));
    co_await run.finish(*p.server);
  }(this));
}

// While the loop waits in a local connect, a local connection is accepted
// and the writer fails. Afterwards both are ready: the accepted connection
// is handled first, and sending its Open finds the writer gone.
TEST_F(Endings, AnAcceptedConnectionGoesBeforeTheWritersReport) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor full(ex);
    full.open(tcp::v4());
    full.bind({kLoopback, 0});
    full.listen(0);
    tcp::socket filler(ex);
    co_await filler.async_connect(full.local_endpoint(), asio::use_awaitable);
    auto listener = std::make_shared<tcp::acceptor>(ex, tcp::endpoint{kLoopback, 0});
    tcp::socket local_client(ex);
    co_await local_client.async_connect(listener->local_endpoint(), asio::use_awaitable);

    auto p = co_await connect_pair();
    Peer peer{p.server};
    co_await peer.send(Frame::open(1));
    co_await peer.send(Frame::open(2));
    co_await testing::sleep_for(100ms);
    ::shutdown(p.client_fd, SHUT_WR);
    auto cfg = quiet_config(MuxRole::dialer);
    cfg.dial_addr = addr_of(full);
    cfg.connect_timeout = 300ms;
    cfg.listener = listener;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    EXPECT_EQ(co_await run.ended(), std::optional<std::string>("websocket writer is gone"));
    EXPECT_EQ(t->stats->open_failures.load(), 2u);
    EXPECT_EQ(t->stats->streams_opened.load(), 1u);
    // The accepted connection is closed.
    EXPECT_TRUE(co_await ends_within(local_client, 5s));
    co_await run.finish(*p.server);
  }(this));
}

// After the end, frames still waiting for the writer are not sent, and the
// local connection is half-closed and then ends at its next read.
TEST_F(Endings, TheTeardownDropsQueuedFramesAndEndsTheStreams) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    cfg.ping_interval = 400ms;
    cfg.no_traffic_timeout = 300ms;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::open(1));
    auto app = co_await accept_within(local, 5s);
    EXPECT_TRUE(app);
    if (!app) {
      co_await run.finish(*p.server);
      co_return;
    }
    // The relay's end reads nothing more; the app sends as fast as it can.
    std::atomic<bool> write_failed{false};
    asio::co_spawn(ex, [](tcp::socket& s, std::atomic<bool>& failed) -> asio::awaitable<void> {
      const Bytes chunk(1 << 20, 0x5A);
      for (;;) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
      failed = true;
    }(*app, write_failed), asio::detached);
    auto end = co_await run.ended();
    EXPECT_TRUE(end && end->rfind("E-HEARTBEAT no traffic for ", 0) == 0) << end.value_or("");
    const std::uint64_t read_locally = t->stats->bytes_up.load();
    // Everything that reached the relay's end, up to the connection's end.
    std::uint64_t received = 0;
    for (;;) {
      auto m = co_await message_within(*p.server, 10s);
      if (!m || m->kind != ws::WsMessage::Kind::Binary) break;
      auto f = Frame::decode(m->data);
      if (f && f->kind() == FrameKind::Data) received += std::get<Frame::Data>(f->v).payload.size();
    }
    EXPECT_GT(read_locally, 0u);
    EXPECT_LT(received, read_locally);
    // The stream's reader ends at its next read, and its socket closes.
    for (int i = 0; i < 100 && !write_failed; ++i) co_await testing::sleep_for(50ms);
    EXPECT_TRUE(write_failed);
    co_await run.finish(*p.server);
  }(this));
}

// A dropped run (the caller stopped awaiting it) leaves the table as it is:
// the local connection stays open until its reader's next read finds the
// writer gone; only then does the stream end. Nothing more reaches the relay.
TEST_F(Endings, ADroppedRunLeavesEachStreamToItsNextRead) {
  testing::run_on(rt.make_strand(), [](Endings* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    auto app = co_await open_stream(peer, local, 1);
    EXPECT_TRUE(app);
    if (!app) co_return;
    run.drop();
    co_await run.join();
    co_await testing::sleep_for(50ms);
    EXPECT_FALSE(co_await ends_within(*app, 200ms));  // not half-closed
    co_await asio::async_write(*app, asio::buffer("after", 5), asio::use_awaitable);
    EXPECT_TRUE(co_await ends_within(*app, 5s));  // the reader ended, so did the writer
    // The relay's end sees its connection end without any further frame.
    auto m = co_await message_within(*p.server, 5s);
    EXPECT_TRUE(m && m->kind != ws::WsMessage::Kind::Binary);
    EXPECT_EQ(t->stats->bytes_up.load(), 5u);  // read, but never sent
  }(this));
}

}  // namespace
}  // namespace nebu::mux::test
