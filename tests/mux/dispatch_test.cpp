// run_mux over a WebSocket pair whose other end plays the relay: what each
// received frame and text causes, with real local connections on loopback.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "rt/runtime.hpp"
#include "support/log_capture.hpp"

namespace nebu::mux::test {
namespace {

using testing::LogCapture;

asio::awaitable<void> echo(tcp::socket s) {
  nebu::rt::ByteBuffer buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) break;
  }
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

class Dispatch : public ::testing::Test {
 public:
  void SetUp() override { logs = LogCapture::install(); }
  void TearDown() override { LogCapture::uninstall(); }
  std::shared_ptr<LogCapture> logs;
  rt::Runtime rt{2, 1};
  std::shared_ptr<TunnelStats> stats = std::make_shared<TunnelStats>();
};

TEST_F(Dispatch, OpenDataAndCloseOfALocalStream) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};

    co_await peer.send(Frame::open(3));
    auto ok = co_await peer.frame();
    EXPECT_TRUE(ok && *ok == Frame::open_ok(3));
    auto app = co_await accept_within(local, 5s);
    EXPECT_TRUE(app);
    if (!app) {
      co_await run.finish(*p.server);
      co_return;
    }
    EXPECT_EQ(t->stats->streams_opened.load(), 1u);
    app->set_option(tcp::no_delay(true));

    co_await peer.send(Frame::data(3, bytes_of("ping?")));
    auto got = co_await read_within(*app, 5, 5s);
    EXPECT_EQ(got, bytes_of("ping?"));
    EXPECT_EQ(t->stats->bytes_down.load(), 5u);
    co_await asio::async_write(*app, asio::buffer("pong!", 5), asio::use_awaitable);
    auto up = co_await peer.frame();
    EXPECT_TRUE(up && *up == Frame::data(3, bytes_of("pong!")));
    EXPECT_EQ(t->stats->bytes_up.load(), 5u);

    // A Close for an unknown id changes nothing; for ours it removes the
    // stream (the app sees the end) and a later Data gets a Close back.
    co_await peer.send(Frame::close(99));
    co_await peer.send(Frame::close(3));
    EXPECT_TRUE(co_await ends_within(*app, 5s));
    co_await peer.send(Frame::data(3, bytes_of("late")));
    auto back = co_await peer.frame();
    EXPECT_TRUE(back && *back == Frame::close(3));
    EXPECT_EQ(t->stats->bytes_down.load(), 5u);
    // The app can still send: its side of the stream goes on until it ends.
    co_await asio::async_write(*app, asio::buffer("bye", 3), asio::use_awaitable);
    app->shutdown(tcp::socket::shutdown_send);
    auto last = co_await peer.frame();
    EXPECT_TRUE(last && *last == Frame::data(3, bytes_of("bye")));
    auto closed = co_await peer.frame();
    EXPECT_TRUE(closed && *closed == Frame::close(3));
    EXPECT_FALSE(co_await peer.frame(200ms));  // nothing for Close(99)
    co_await run.finish(*p.server);
  }(this));
  EXPECT_EQ(logs->count("closed by peer"), 1u);
  auto closed = logs->with_message("closed by peer");
  if (!closed.empty()) {
    EXPECT_EQ(closed[0].level, logging::LogLevel::Trace);
    EXPECT_EQ(closed[0].get("stream"), "3");
  }
  auto running = logs->with_message("tunnel multiplexer running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].level, logging::LogLevel::Info);
  EXPECT_EQ(running[0].target, "nebu_bridge_core::mux");
  EXPECT_EQ(running[0].get("role"), "\"dialer\"");
  // Each received frame is traced with its kind and optional id.
  bool data3 = false;
  for (auto& e : logs->with_message("ws <-"))
    if (e.get("kind") == "Data" && e.get("id") == "Some(3)" && e.level == logging::LogLevel::Trace) data3 = true;
  EXPECT_TRUE(data3);
  EXPECT_GE(logs->count("ws ->"), 4u);
}

// A burst of Data, some taken by the WebSocket reader while the loop waits,
// some through the loop while it is busy with a Ping: the local side gets
// every byte in order, and a Close in the burst still comes before the Data
// behind it (which is answered with Close).
TEST_F(Dispatch, ABurstOfDataKeepsItsOrderAroundControlFrames) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::open(7));
    auto ok = co_await peer.frame();
    EXPECT_TRUE(ok && *ok == Frame::open_ok(7));
    auto app = co_await accept_within(local, 5s);
    EXPECT_TRUE(app);
    if (!app) {
      co_await run.finish(*p.server);
      co_return;
    }
    // 100 payloads of 1000 bytes fit in the stream queue whatever the local
    // side has read meanwhile.
    constexpr int kFrames = 100;
    constexpr std::size_t kLen = 1000;
    Bytes expected;
    for (int i = 0; i < kFrames; ++i) {
      Bytes b(kLen);
      for (std::size_t j = 0; j < kLen; ++j) b[j] = static_cast<std::uint8_t>(i * 7 + j);
      expected.insert(expected.end(), b.begin(), b.end());
      co_await peer.send(Frame::data(7, std::move(b)));
      if (i % 10 == 5) co_await peer.send(Frame::ping());
    }
    co_await peer.send(Frame::close(7));
    co_await peer.send(Frame::data(7, bytes_of("late")));
    auto got = co_await read_within(*app, expected.size(), 5s);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(co_await ends_within(*app, 5s));
    // Ten Pongs, then the Close for the late Data, nothing else.
    int pongs = 0;
    std::optional<Frame> f;
    while ((f = co_await peer.frame()) && *f == Frame::pong()) ++pongs;
    EXPECT_EQ(pongs, 10);
    EXPECT_TRUE(f && *f == Frame::close(7));
    EXPECT_EQ(t->stats->bytes_down.load(), expected.size());
    co_await run.finish(*p.server);
  }(this));
  EXPECT_EQ(logs->count("closed by peer"), 1u);
}

TEST_F(Dispatch, UnknownDataGetsACloseAndPingGetsAPongWithIdZero) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, quiet_config(), t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::data(41, bytes_of("nobody")));
    auto f = co_await peer.frame();
    EXPECT_TRUE(f && *f == Frame::close(41));
    EXPECT_EQ(t->stats->bytes_down.load(), 0u);
    // A Ping whose id bytes are not zero.
    co_await peer.send_raw({1, 6, 0, 0, 0, 77, 0, 0, 0, 0});
    auto pong = co_await peer.raw(5s, false);
    EXPECT_EQ(pong, std::optional<Bytes>(Bytes{1, 7, 0, 0, 0, 0, 0, 0, 0, 0}));
    co_await run.finish(*p.server);
  }(this));
  EXPECT_EQ(logs->count("stream queue full; closing the stream"), 0u);
  bool ping_none = false;
  for (auto& e : logs->with_message("ws <-"))
    if (e.get("kind") == "Ping" && e.get("id") == "None") ping_none = true;
  EXPECT_TRUE(ping_none);
  // Nothing is logged for either beyond the start and the traces.
  for (auto& e : logs->events())
    if (e.target == "nebu_bridge_core::mux" && e.message != "tunnel multiplexer running" &&
        e.message != "peer closed the tunnel")
      EXPECT_EQ(e.level, logging::LogLevel::Trace) << e.message;
}

TEST_F(Dispatch, RefusedOrHangingConnectsAreAnsweredWithOpenErr) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A port with nobody listening.
    std::string refused;
    {
      tcp::acceptor gone(ex, {kLoopback, 0});
      refused = addr_of(gone);
    }
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = refused;
    cfg.connect_timeout = 300ms;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::open(5));
    auto f = co_await peer.frame();
    EXPECT_TRUE(f && *f == Frame::open_err(5, "Connection refused"));
    EXPECT_EQ(t->stats->open_failures.load(), 1u);
    EXPECT_EQ(t->stats->streams_opened.load(), 0u);
    co_await run.finish(*p.server);
  }(this));
  auto warn = logs->with_message("cannot reach the local ADB server");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::LogLevel::Warn);
  EXPECT_EQ(warn[0].get("stream"), "5");
  EXPECT_EQ(warn[0].get("error"), "Connection refused");
  EXPECT_EQ(warn[0].get("addr").rfind("127.0.0.1:", 0), 0u);

  logs->clear();
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A listener whose backlog is full: a further connect never finishes.
    tcp::acceptor full(ex);
    full.open(tcp::v4());
    full.bind({kLoopback, 0});
    full.listen(0);
    tcp::socket filler(ex);
    co_await filler.async_connect(full.local_endpoint(), asio::use_awaitable);
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(full);
    cfg.connect_timeout = 300ms;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    const auto t0 = Clock::now();
    co_await peer.send(Frame::open(7));
    auto f = co_await peer.frame();
    EXPECT_TRUE(f && *f == Frame::open_err(7, "connect timeout"));
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(t->stats->open_failures.load(), 2u);
    co_await run.finish(*p.server);
  }(this));
  auto timed_out = logs->with_message("local ADB connect timed out");
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].level, logging::LogLevel::Warn);
  EXPECT_EQ(timed_out[0].get("stream"), "7");
  EXPECT_FALSE(timed_out[0].has("error"));
}

TEST_F(Dispatch, PeerAnswersAndAcceptorSideOpens) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, quiet_config(MuxRole::acceptor), t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::open(2));
    co_await peer.send(Frame::open_ok(9));
    co_await peer.send(Frame::open_err(11, "no such service"));
    // None of these is answered; a Ping shows that all three were handled.
    co_await peer.send(Frame::ping());
    auto f = co_await peer.raw(5s, false);
    EXPECT_EQ(f, std::optional<Bytes>(Frame::pong().encode()));
    EXPECT_EQ(t->stats->open_failures.load(), 1u);  // even for an id not in the table
    co_await run.finish(*p.server);
  }(this));
  auto ignored = logs->with_message("ignoring Open on the acceptor side");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, logging::LogLevel::Warn);
  EXPECT_EQ(ignored[0].get("stream"), "2");
  auto opened = logs->with_message("peer opened the local connection");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].level, logging::LogLevel::Trace);
  EXPECT_EQ(opened[0].get("stream"), "9");
  auto failed = logs->with_message("peer could not open the stream");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::LogLevel::Warn);
  EXPECT_EQ(failed[0].get("stream"), "11");
  EXPECT_EQ(failed[0].get("reason"), "no such service");
  EXPECT_EQ(logs->with_message("tunnel multiplexer running")[0].get("role"), "\"acceptor\"");
}

TEST_F(Dispatch, PresenceEventsFollowTheRelay) {
  struct Step {
    const char* text;
    bool online_after;
    const char* log;  // "pairing" or "warn"
  };
  static const Step steps[] = {
      {R"({"event":"peer","online":true})", true, "pairing"},
      {R"({"event":"peer","online":true})", true, "pairing"},  // the same again logs again
      {"hello", true, "warn"},
      {R"(["event","peer"])", true, "warn"},
      {R"({"event":"other","online":false})", true, "warn"},
      {R"({"event":"peer","online":true}x)", true, "warn"},
      {R"({"event":"peer"})", false, "pairing"},  // missing: offline
      {R"({"event":"peer","online":true})" "\n", true, "pairing"},
      {R"({"event":"peer","online":"yes"})", false, "pairing"},  // not a boolean: offline
  };
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await connect_pair();
    t->stats->peer_online.store(true);  // a run starts with false
    MuxRun run(ex, p.client, quiet_config(), t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::ping());
    co_await peer.raw(5s, false);  // the run is going
    EXPECT_FALSE(t->stats->peer_online.load());
    for (const auto& s : steps) {
      t->logs->clear();
      EXPECT_FALSE(co_await p.server->send_text(s.text));
      co_await peer.send(Frame::ping());
      co_await peer.raw(5s, false);  // handled, in order
      EXPECT_EQ(t->stats->peer_online.load(), s.online_after) << s.text;
      if (std::string(s.log) == "pairing") {
        auto e = t->logs->with_message("pairing state changed");
        EXPECT_EQ(e.size(), 1u) << s.text;
        if (e.size() == 1) {
          EXPECT_EQ(e[0].level, logging::LogLevel::Info);
          EXPECT_EQ(e[0].get("peer_online"), s.online_after ? "true" : "false");
        }
        EXPECT_EQ(t->logs->count("ignoring unexpected text frame"), 0u) << s.text;
      } else {
        auto e = t->logs->with_message("ignoring unexpected text frame");
        EXPECT_EQ(e.size(), 1u) << s.text;
        if (e.size() == 1) {
          EXPECT_EQ(e[0].level, logging::LogLevel::Warn);
          EXPECT_EQ(e[0].get("bytes"), std::to_string(std::string_view(s.text).size()));
        }
        EXPECT_EQ(t->logs->count("pairing state changed"), 0u) << s.text;
      }
    }
    co_await run.finish(*p.server);
  }(this));
}

// The relay opens an id that is still in use. The new connection takes the
// id; the old one drains and half-closes, and when its reader ends it must
// not take the new connection's entry with it.
TEST_F(Dispatch, AReusedIdBelongsToTheNewConnection) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};

    auto old_app = co_await open_stream(peer, local, 5);
    co_await peer.send(Frame::data(5, bytes_of("to old")));
    auto new_app = co_await open_stream(peer, local, 5);
    EXPECT_TRUE(old_app && new_app);
    if (!old_app || !new_app) {
      co_await run.finish(*p.server);
      co_return;
    }
    // The old connection gets what was queued for it, then its end.
    auto old_got = co_await read_within(*old_app, 64, 5s);
    EXPECT_EQ(std::string(old_got.begin(), old_got.end()), "to old");
    // The old connection ends: its reader sends Close for the id.
    old_app->close();
    EXPECT_TRUE(co_await peer.frame() == std::optional<Frame>(Frame::close(5)));
    co_await testing::sleep_for(100ms);  // the old reader is done with the table
    co_await peer.send(Frame::data(5, bytes_of("to new")));
    auto new_got = co_await read_within(*new_app, 6, 5s);
    EXPECT_EQ(std::string(new_got.begin(), new_got.end()), "to new");
    co_await asio::async_write(*new_app, asio::buffer("from new", 8), asio::use_awaitable);
    EXPECT_TRUE(co_await peer.frame() == std::optional<Frame>(Frame::data(5, bytes_of("from new"))));
    EXPECT_EQ(t->stats->streams_opened.load(), 2u);
    co_await run.finish(*p.server);
  }(this));
}

// A local side that reads slowly but never stops: a little every 20 ms, so
// that what it takes in one stall bound is a fraction of what the kernel
// holds for it once the peer has filled every buffer on the way (the local
// socket's send buffer grows to megabytes). For six bounds it reads so; the
// stream must stay, and once the local side speeds up it gets every byte
// the peer sent, in order. (A bound of 1 s with 250 KB/s stands for the
// application's 5 s with 50 KB/s.)
TEST_F(Dispatch, ALocalSideThatReadsSlowlyButSteadilyKeepsItsStream) {
  static constexpr std::chrono::milliseconds kStall{1000};
  static constexpr double kRate = 250e3;  // bytes per second
  static constexpr auto kSlowFor = 6 * kStall;
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    cfg.stall_timeout = kStall;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    auto app = co_await open_stream(peer, local, 1);
    EXPECT_TRUE(app);
    if (!app) {
      co_await run.finish(*p.server);
      co_return;
    }
    auto pattern = [](std::uint64_t i) { return static_cast<std::uint8_t>(i % 251); };
    struct Flood {
      std::atomic<bool> sending{true};
      std::atomic<bool> done{false};
      std::atomic<std::uint64_t> sent{0};
    };
    auto flood = std::make_shared<Flood>();
    asio::co_spawn(ex, [](ws::WsPtr ws, std::shared_ptr<Flood> f, auto pattern) -> asio::awaitable<void> {
      Bytes chunk(4096);
      while (f->sending.load()) {
        const std::uint64_t at = f->sent.load();
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(at + i);
        if (co_await ws->send_binary(Frame::data(1, chunk).encode())) break;
        f->sent += chunk.size();
      }
      f->done = true;
    }(p.server, flood, pattern), asio::detached);

    // Every 20 ms the local side takes what its rate allows so far (a tick
    // that comes late takes more, as a reader behind a slow link would);
    // afterwards it takes everything at once.
    app->non_blocking(true);
    asio::steady_timer tick(ex);
    Bytes buf(65536);
    std::uint64_t got = 0, misplaced = 0;
    bool ended = false;
    auto take = [&](std::uint64_t upto) {
      while (got < upto && !ended) {
        error_code ec;
        const std::size_t n = app->read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), upto - got)), ec);
        if (ec == asio::error::would_block) return;
        if (ec) ended = true;
        for (std::size_t i = 0; i < n; ++i) misplaced += buf[i] != pattern(got + i);
        got += n;
      }
    };
    const auto start = Clock::now();
    while (!ended && Clock::now() - start < kSlowFor) {
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
      take(static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * kRate));
    }
    // The peer was still pushing: the stream was full all along.
    EXPECT_FALSE(flood->done.load());
    flood->sending = false;
    const auto drain_until = Clock::now() + 30s;
    while (!ended && (!flood->done.load() || got < flood->sent.load()) && Clock::now() < drain_until) {
      take(UINT64_MAX);
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(ended);
    EXPECT_TRUE(flood->done.load());
    EXPECT_EQ(got, flood->sent.load());
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(t->stats->queue_full_closes.load(), 0u);
    EXPECT_FALSE(co_await peer.frame(100ms));  // no Close for the stream
    co_await run.finish(*p.server);
  }(this));
  EXPECT_EQ(logs->count("stream queue full; closing the stream"), 0u);
}

// A local connection that stops reading fills its stream queue. The next
// Data makes the loop wait until the stream's writer has got nowhere for the
// stall bound; then that stream alone is closed while another one keeps
// flowing.
TEST_F(Dispatch, AStreamWhoseLocalSideStopsReadingIsClosedOnceItsWriterStalls) {
  static constexpr std::chrono::milliseconds kStall{1000};
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    local.set_option(asio::socket_base::receive_buffer_size(4096));
    auto p = co_await connect_pair();
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    cfg.stall_timeout = kStall;
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};

    auto stuck = co_await open_stream(peer, local, 1);
    auto flowing = co_await open_stream(peer, local, 3);
    EXPECT_TRUE(stuck && flowing);
    if (!stuck || !flowing) {
      co_await run.finish(*p.server);
      co_return;
    }
    asio::co_spawn(ex, echo(std::move(*flowing)), asio::detached);

    // Stream 1's local side reads at first, then stops; its peer sends Data
    // at full speed until the stream is closed.
    struct Flood {
      std::atomic<bool> reading{true};
      std::atomic<bool> sending{true};
      std::atomic<bool> done{false};  // the sender has let go of the connection
      std::atomic<std::uint64_t> sent{0};
    };
    auto flood = std::make_shared<Flood>();
    asio::co_spawn(ex, [](tcp::socket& s, std::shared_ptr<Flood> f) -> asio::awaitable<void> {
      Bytes buf(65536);
      while (f->reading.load()) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) break;
      }
    }(*stuck, flood), asio::detached);
    const Bytes chunk(16384, 0x33);
    asio::co_spawn(ex, [](ws::WsPtr ws, Bytes chunk, std::shared_ptr<Flood> f) -> asio::awaitable<void> {
      while (f->sending.load()) {
        if (co_await ws->send_binary(Frame::data(1, chunk).encode())) break;
        f->sent += chunk.size();
      }
      f->done = true;
    }(p.server, chunk, flood), asio::detached);
    co_await testing::sleep_for(200ms);
    EXPECT_GT(t->stats->bytes_down.load(), 0u);
    EXPECT_EQ(t->stats->queue_full_closes.load(), 0u);
    flood->reading = false;
    const auto stopped = Clock::now();

    auto answer = co_await peer.frame(kStall + 10s);
    const auto waited = Clock::now() - stopped;
    flood->sending = false;
    EXPECT_TRUE(answer && *answer == Frame::close(1));
    // Its writer went on until the socket's buffers were full, and only then
    // did the bound start: the loop waited instead of closing at once.
    EXPECT_GE(waited, kStall);
    EXPECT_LT(waited, kStall + 5s);
    for (int i = 0; i < 500 && !flood->done.load(); ++i) co_await testing::sleep_for(10ms);
    EXPECT_TRUE(flood->done.load());
    // Data sent behind the closing one found no stream and got a Close each.
    std::uint64_t late = 0;
    while (auto more = co_await peer.frame(500ms)) {
      EXPECT_TRUE(*more == Frame::close(1));
      ++late;
    }
    EXPECT_EQ(t->stats->queue_full_closes.load(), 1u);
    EXPECT_EQ(t->stats->bytes_down.load(), flood->sent.load() - late * chunk.size());  // the closing payload counts
    // The other stream is unaffected.
    co_await peer.send(Frame::data(3, bytes_of("still here")));
    auto echoed = co_await peer.frame();
    EXPECT_TRUE(echoed && *echoed == Frame::data(3, bytes_of("still here")));
    // Stream 1 is gone: more Data gets a Close, without another WARN.
    co_await peer.send(Frame::data(1, bytes_of("x")));
    EXPECT_TRUE(co_await peer.frame() == std::optional<Frame>(Frame::close(1)));
    EXPECT_EQ(t->stats->queue_full_closes.load(), 1u);
    co_await run.finish(*p.server);
  }(this));
  auto warns = logs->with_message("stream queue full; closing the stream");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, logging::LogLevel::Warn);
  EXPECT_EQ(warns[0].get("stream"), "1");
}

TEST_F(Dispatch, TwoRunsInARowResetOnlyStreamsOpenedAndPeerOnline) {
  testing::run_on(rt.make_strand(), [](Dispatch* t) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor local(ex, {kLoopback, 0});
    auto cfg = quiet_config();
    cfg.dial_addr = addr_of(local);
    {
      auto p = co_await connect_pair();
      MuxRun run(ex, p.client, cfg, t->stats);
      p.client.reset();
      Peer peer{p.server};
      EXPECT_FALSE(co_await p.server->send_text(R"({"event":"peer","online":true})"));
      co_await peer.send(Frame::open(1));
      co_await peer.frame();
      auto app = co_await accept_within(local, 5s);
      co_await peer.send(Frame::data(1, bytes_of("abc")));
      co_await peer.send(Frame::open_err(9, "x"));
      if (app) co_await read_within(*app, 3, 5s);
      EXPECT_FALSE(co_await p.server->send_close(1000, "next"));
      EXPECT_EQ(co_await run.ended(), std::optional<std::string>("ok"));
      EXPECT_EQ(t->stats->streams_opened.load(), 1u);
      EXPECT_TRUE(t->stats->peer_online.load());
    }
    t->stats->queue_full_closes.store(4);
    t->stats->bytes_up.store(7);
    auto p = co_await connect_pair();
    MuxRun run(ex, p.client, cfg, t->stats);
    p.client.reset();
    Peer peer{p.server};
    co_await peer.send(Frame::ping());
    co_await peer.raw(5s, false);
    EXPECT_EQ(t->stats->streams_opened.load(), 0u);
    EXPECT_FALSE(t->stats->peer_online.load());
    EXPECT_EQ(t->stats->bytes_down.load(), 3u);
    EXPECT_EQ(t->stats->open_failures.load(), 1u);
    EXPECT_EQ(t->stats->queue_full_closes.load(), 4u);
    EXPECT_EQ(t->stats->bytes_up.load(), 7u);
    co_await run.finish(*p.server);
  }(this));
}

}  // namespace
}  // namespace nebu::mux::test
