// The tunnel task against the test relay on loopback: which endpoint carries
// the tunnel, what a failed round or an ended connection publishes, the
// back-off count, the wait after a sleep, reconnects, stops, and what the
// log shows of an endpoint.
#include <gtest/gtest.h>

#include "config/token.hpp"
#include "logging/capture.hpp"
#include "logging/log_buffer.hpp"
#include "helpers.hpp"
#include "net/relay_url.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "support/tunnel_fixture.hpp"

namespace nebu::customer::test {
namespace {

using testing::LogCapture;
using testing::TestRelay;
using testing::TunnelFixture;

const std::string kToken = "tunnel-test-token-0123456789";

std::vector<testing::CapturedEvent> tunnel_events(const LogCapture& log) {
  std::vector<testing::CapturedEvent> out;
  for (auto& e : log.events())
    if (e.target == kTunnelTarget) out.push_back(e);
  return out;
}

// ------------------------------------------------------------------- texts

TEST(TunnelTexts, EndpointLabelIsHostAndPortAsWritten) {
  struct Case {
    const char* url;
    const char* label;
  };
  const Case cases[] = {
      {"wss://relay.example.com:8443/bridge?token=abc", "relay.example.com:8443"},
      {"ws://10.0.0.7/bridge?token=abc", "10.0.0.7"},
      {"wss://[::1]:9443?token=abc", "[::1]:9443"},
      {"wss://relay.example.com", "relay.example.com"},
      {"ws://host:80/", "host:80"},
      // The prefixes are exact: anything else keeps its scheme, cut at the first "/".
      {"WSS://relay.example.com/bridge?token=abc", "WSS:"},
      {"https://relay.example.com/bridge?token=abc", "https:"},
      {"relay.example.com?token=abc", "relay.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_label(c.url), c.label) << c.url;
}

TEST(TunnelTexts, MultiplexerEndingsAreClassifiedByTheirMarks) {
  struct Case {
    const char* text;
    net::ErrorCode code;
  };
  const Case cases[] = {
      {"E-HEARTBEAT no traffic for 125.003s; assuming the tunnel is dead", net::ErrorCode::Heartbeat},
      {"E-HEARTBEAT no pong for 15s; tunnel is half-open", net::ErrorCode::Heartbeat},
      {"E-PROTO protocol error: frame too short", net::ErrorCode::Ws},
      {"E-WS websocket read failed: Connection reset by peer", net::ErrorCode::Tunnel},
      {"websocket write blocked for 15s; path is dead", net::ErrorCode::Tunnel},
      {"websocket writer stopped", net::ErrorCode::Tunnel},
      {"websocket writer is gone", net::ErrorCode::Tunnel},
      {"", net::ErrorCode::Tunnel},
      // A heartbeat mark wins over a protocol mark.
      {"E-PROTO then E-HEARTBEAT", net::ErrorCode::Heartbeat},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tunnel_error(c.text), c.code) << c.text;
}

TEST(TunnelTexts, ARelaysCloseShowsItsCodeAndReason) {
  struct Case {
    std::optional<ws::CloseFrame> close;
    const char* detail;
  };
  const Case cases[] = {
      {std::nullopt, "relay closed the tunnel (restart or replacement)"},
      {ws::CloseFrame{1008, "unknown token"}, "relay closed the tunnel: 1008 unknown token"},
      {ws::CloseFrame{1000, ""}, "relay closed the tunnel: 1000"},
      // The relay's text is one line in the window and the report.
      {ws::CloseFrame{4001, "bad\r\ntoken\t!"}, "relay closed the tunnel: 4001 bad  token !"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::relay_close_detail(c.close), c.detail) << c.detail;
}

TEST(TunnelTexts, WallClockRunsAheadOnlyBeyondTwentySeconds) {
  using std::chrono::nanoseconds;
  EXPECT_TRUE(detail::wall_clock_ran_ahead(30s, 60s));
  EXPECT_FALSE(detail::wall_clock_ran_ahead(30s, 45s));
  EXPECT_FALSE(detail::wall_clock_ran_ahead(30s, 50s));  // exactly 20 s is not more
  EXPECT_TRUE(detail::wall_clock_ran_ahead(30s, 50s + nanoseconds(1)));
  EXPECT_FALSE(detail::wall_clock_ran_ahead(0s, -60s));  // set back: no advance
  EXPECT_FALSE(detail::wall_clock_ran_ahead(30s, -3600s));
}

// ------------------------------------------------------------ dial rounds

// The first endpoint is refused at once, the second starts 250 ms later and
// wins; the third, due 250 ms after that, is never started. A close by the
// relay then publishes Retrying and the task reconnects by itself.
TEST(Tunnel, TheSecondEndpointWinsAndTheThirdNeverStarts) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  auto log = LogCapture::install();
  NameResolver names;
  TunnelConfig config;
  config.relay_urls = {ws_url("refused.test", testing::closed_port(), kToken),
                       ws_url("relay.test", relay.port(), kToken), ws_url("third.test", relay.port(), kToken)};
  auto options = quick_options(names.resolver());
  options.endpoint_spacing = kEndpointSpacing;  // the real spacing
  TunnelRun run(rt, config, options);

  ASSERT_TRUE(run.wait_state([](const TunnelState& s) { return connected(s) != nullptr; }));
  auto s = run.snapshot();
  EXPECT_EQ(s.active_relay, 1u);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(names.count("third.test"), 0);
  auto calls = names.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].host, "refused.test");
  EXPECT_EQ(calls[1].host, "relay.test");
  // (Each lookup comes a moment after its task started; the moments differ.)
  EXPECT_GE(calls[1].at - calls[0].at, kEndpointSpacing - 20ms);
  EXPECT_EQ(log->count("relay connection failed"), 0u);
  auto established = log->with_message("relay connection established");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].target, kTunnelTarget);
  EXPECT_EQ(established[0].get("endpoint"), "relay.test:" + std::to_string(relay.port()));
  EXPECT_TRUE(established[0].has("dial_ms"));

  // The relay ends the connection with a close: Retrying, then a reconnect.
  const auto first_since = connected(s.tunnel_state)->since;
  ASSERT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
  relay.close_customer(kToken, 1001, "replaced");
  ASSERT_TRUE(run.wait_retries(1));
  auto r = run.retries().front();
  EXPECT_EQ(r.code, "E-TUNNEL");
  EXPECT_EQ(r.hint, net::hint(net::ErrorCode::Tunnel));
  EXPECT_EQ(r.detail, "relay closed the tunnel: 1001 replaced");
  EXPECT_EQ(r.attempt, 1u);
  EXPECT_EQ(log->count("tunnel closed by the relay"), 1u);
  EXPECT_EQ(log->count("tunnel ended"), 0u);
  ASSERT_TRUE(run.wait_state([&](const TunnelState& st) { return connected(st) && connected(st)->since > first_since; }));
  EXPECT_EQ(run.snapshot().active_relay, 1u);
  EXPECT_FALSE(run.snapshot().last_error);
  EXPECT_EQ(names.count("third.test"), 0);
  EXPECT_EQ(log->count("relay connection failed"), 0u);

  run.stop();
  ASSERT_TRUE(run.wait_ended());
  EXPECT_TRUE(is_disconnected(run.snapshot().tunnel_state));
  EXPECT_EQ(run.snapshot().active_relay, 1u);
  LogCapture::uninstall();
}

// The position counts in the cleaned list: a repeated and a padded copy of
// the first URL are one endpoint.
TEST(Tunnel, RepeatedUrlsAreOneEndpoint) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  NameResolver names;
  const auto refused = ws_url("refused.test", testing::closed_port(), kToken);
  TunnelConfig config;
  config.relay_urls = {refused, "  " + refused + "\n", "", ws_url("relay.test", relay.port(), kToken)};
  TunnelRun run(rt, config, quick_options(names.resolver()));
  ASSERT_TRUE(run.wait_state([](const TunnelState& s) { return connected(s) != nullptr; }));
  EXPECT_EQ(run.snapshot().active_relay, 1u);
  EXPECT_EQ(names.count("refused.test"), 1);
}

// Two endpoints that fail in the reverse of their order: one WARN each, in
// the order of the failures; the later one is what last_error and Retrying
// show. The count runs 1, 2, 3 over failed rounds and starts again after a
// connection that stood.
TEST(Tunnel, FailedRoundsPublishTheLastFailureAndCountTheirWaits) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  auto log = LogCapture::install();
  NameResolver names;
  names.set("slow.test", NameResolver::fail_after(200ms, "lookup failed"));
  const auto closed = testing::closed_port();
  TunnelConfig config;
  config.relay_urls = {ws_url("slow.test", relay.port(), kToken), ws_url("refused.test", closed, kToken)};

  // After the third failed round the first endpoint resolves again.
  std::atomic<bool> healed{false};
  auto options = quick_options(names.resolver());
  options.established_after = 50ms;
  TunnelRun run(rt, config, options, [&](const SessionStatus& s) {
    if (auto r = retrying(s.tunnel_state); r && r->attempt == 3 && !healed.exchange(true)) names.clear("slow.test");
  });

  ASSERT_TRUE(run.wait_retries(1));
  auto warns = log->with_message("relay connection failed");
  ASSERT_GE(warns.size(), 2u);
  EXPECT_EQ(warns[0].get("endpoint"), "refused.test:" + std::to_string(closed));
  EXPECT_EQ(warns[0].get("code"), "\"E-TCP-REFUSED\"");
  EXPECT_EQ(warns[0].get("stage"), "\"tcp\"");
  EXPECT_EQ(warns[0].get("detail").rfind("connection refused: ", 0), 0u) << warns[0].get("detail");
  EXPECT_EQ(warns[1].get("endpoint"), "slow.test:" + std::to_string(relay.port()));
  EXPECT_EQ(warns[1].get("code"), "\"E-DNS\"");
  EXPECT_EQ(warns[1].get("stage"), "\"dns\"");
  EXPECT_EQ(warns[1].get("detail"), "slow.test:" + std::to_string(relay.port()) + ": lookup failed");
  auto first = run.retries().front();
  EXPECT_EQ(first.code, "E-DNS");
  EXPECT_EQ(first.hint, net::hint(net::ErrorCode::Dns));
  EXPECT_EQ(first.detail.rfind("E-DNS [dns] slow.test:" + std::to_string(relay.port()) + ": lookup failed after ", 0),
            0u)
      << first.detail;
  EXPECT_EQ(first.attempt, 1u);

  // Rounds 1 to 3 fail; round 4 wins and stands until the relay closes it.
  ASSERT_TRUE(run.wait_state([](const TunnelState& s) { return connected(s) != nullptr; }));
  EXPECT_FALSE(run.snapshot().last_error);
  EXPECT_EQ(run.snapshot().active_relay, 0u);
  ASSERT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
  names.set("slow.test", NameResolver::fail_after(200ms, "lookup failed"));
  std::this_thread::sleep_for(options.established_after * 2);  // it stood
  relay.close_customer(kToken, 1000, "");
  ASSERT_TRUE(run.wait_retries(6));
  run.stop();
  ASSERT_TRUE(run.wait_ended());

  std::vector<std::uint32_t> attempts;
  std::vector<std::string> codes;
  for (auto& r : run.retries()) {
    attempts.push_back(r.attempt);
    codes.push_back(r.code);
  }
  attempts.resize(6);
  codes.resize(6);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 1, 1, 2}));
  EXPECT_EQ(codes, (std::vector<std::string>{"E-DNS", "E-DNS", "E-DNS", "E-TUNNEL", "E-DNS", "E-DNS"}));
  // The failures after the connection are shown again.
  auto last = run.snapshot().last_error;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rfind("E-DNS [dns] ", 0), 0u) << *last;
  LogCapture::uninstall();
}

TEST(Tunnel, AnEmptyListRetriesWithDisconnectedAndLogsNothing) {
  rt::Runtime rt(2, 1);
  for (auto urls : {std::vector<std::string>{}, std::vector<std::string>{"", "  ", "\t\n"}}) {
    auto log = LogCapture::install();
    TunnelConfig config;
    config.relay_urls = urls;
    TunnelRun run(rt, config, quick_options());
    ASSERT_TRUE(run.wait_retries(3));
    run.stop();
    ASSERT_TRUE(run.wait_ended());
    auto retries = run.retries();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(retries[i].code, "E-TUNNEL");
      EXPECT_EQ(retries[i].hint, net::hint(net::ErrorCode::Tunnel));
      EXPECT_EQ(retries[i].detail, "disconnected");
      EXPECT_EQ(retries[i].attempt, i + 1);
    }
    EXPECT_FALSE(run.snapshot().last_error);
    EXPECT_FALSE(run.snapshot().active_relay);
    EXPECT_TRUE(is_disconnected(run.snapshot().tunnel_state));
    EXPECT_TRUE(tunnel_events(*log).empty());
    LogCapture::uninstall();
  }
}

TEST(Tunnel, ABrokenStatusLockSkipsEveryWriteButTheLoopGoesOn) {
  rt::Runtime rt(2, 1);
  auto status = SharedStatus::create(SessionStatus{}, nullptr);
  status->update([](SessionStatus& s) { s.tunnel_state = tunnel_state::Connecting{1}; });
  status->break_status_lock();
  TunnelRun run(rt, TunnelConfig{}, quick_options(), nullptr, status);
  ASSERT_TRUE(eventually([&] { return run.repaints() >= 5; }));
  run.stop();
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(run.snapshot().tunnel_state, TunnelState(tunnel_state::Connecting{1}));
}

// ------------------------------------------------------- ends of a tunnel

TEST(Tunnel, EachEndingOfTheMultiplexerShowsItsCode) {
  struct Case {
    const char* name;
    void (*act)(TestRelay&, const std::string& token);
    net::ErrorCode code;
    const char* detail_start;
  };
  const Case cases[] = {
      // Nothing arrives after the presence event: the heartbeat ends the run.
      {"heartbeat", [](TestRelay&, const std::string&) {}, net::ErrorCode::Heartbeat,
       "E-HEARTBEAT no traffic for "},
      // A binary message that is no frame.
      {"protocol", [](TestRelay& r, const std::string& t) { r.send_binary_to_customer(t, {1, 2, 3}); }, net::ErrorCode::Ws,
       "E-PROTO protocol error: "},
      // A read that fails below the messages.
      {"read error", [](TestRelay& r, const std::string& t) { r.corrupt_customer(t); }, net::ErrorCode::Tunnel,
       "E-WS websocket read failed: "},
  };
  rt::Runtime rt(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(rt.executor());
    auto log = LogCapture::install();
    TunnelConfig config;
    config.relay_urls = {relay.customer_url(kToken)};
    auto options = quick_options();
    options.backoff_base = 5s;  // one ending per case
    options.ping_interval = 50ms;
    options.no_traffic_timeout = std::string_view(c.name) == "heartbeat" ? 200ms : 1h;
    TunnelRun run(rt, config, options);
    ASSERT_TRUE(run.wait_state([](const TunnelState& s) { return connected(s) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
    c.act(relay, kToken);
    ASSERT_TRUE(run.wait_retries(1));
    auto r = run.retries().front();
    EXPECT_EQ(r.code, net::as_str(c.code));
    EXPECT_EQ(r.hint, net::hint(c.code));
    EXPECT_EQ(r.detail.rfind(c.detail_start, 0), 0u) << r.detail;
    EXPECT_EQ(r.attempt, 1u);
    EXPECT_FALSE(run.snapshot().last_error);  // as the win left it
    auto ended = log->with_message("tunnel ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, logging::LogLevel::Warn);
    EXPECT_EQ(ended[0].get("error"), r.detail);
    EXPECT_EQ(ended[0].get("code"), "\"" + std::string(net::as_str(c.code)) + "\"");
    run.stop();
    ASSERT_TRUE(run.wait_ended(1s));
    LogCapture::uninstall();
  }
}

// A relay that takes the upgrade and closes at once, as relays commonly turn
// a token down: such a connection never stood, so the waits grow as after
// failed rounds, and each wait shows the relay's code and reason, in the
// Retrying detail and in last_error alike. On a back-off 30 times faster
// than the product's, one second stands for 30 s: at most 12 connections.
TEST(Tunnel, ARelayThatClosesAtOnceIsRedialledOnTheGrowingBackoff) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  relay.close_customers_at_once(1008, "unknown token");
  TunnelConfig config;
  config.relay_urls = {relay.customer_url(kToken)};
  auto options = quick_options();
  options.backoff_base = std::chrono::nanoseconds(kBackoffBase) / 30;
  options.backoff_cap = std::chrono::nanoseconds(kBackoffCap) / 30;
  std::mutex m;
  std::vector<std::optional<std::string>> errors;  // last_error at each new wait
  std::optional<MonoTime> last_until;
  TunnelRun run(rt, config, options, [&](const SessionStatus& s) {
    auto r = retrying(s.tunnel_state);
    std::lock_guard lk(m);
    if (!r || last_until == r->until) return;
    last_until = r->until;
    errors.push_back(s.last_error);
  });
  std::this_thread::sleep_for(1s);
  const std::size_t dialled = relay.seen_targets().size();
  run.stop();
  ASSERT_TRUE(run.wait_ended());

  EXPECT_GE(dialled, 3u);
  EXPECT_LE(dialled, 12u);
  const std::string text = "relay closed the tunnel: 1008 unknown token";
  const auto retries = run.retries();
  ASSERT_GE(retries.size(), 3u);
  for (std::size_t i = 0; i < retries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(retries[i].code, "E-TUNNEL");
    EXPECT_EQ(retries[i].detail, text);
    EXPECT_EQ(retries[i].attempt, i + 1);
  }
  std::lock_guard lk(m);
  ASSERT_FALSE(errors.empty());
  for (const auto& e : errors) EXPECT_EQ(e, text);
}

// Connections that close at once grow the count; one that stood past the
// bound starts it afresh, so the relay's restart after it is redialled at
// the shortest wait of the product's back-off, within a second.
TEST(Tunnel, ARestartAfterALongSessionIsRedialledWithinASecond) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  relay.close_customers_at_once(1008, "unknown token");
  TunnelConfig config;
  config.relay_urls = {relay.customer_url(kToken)};
  auto options = quick_options();
  options.backoff_base = kBackoffBase;
  options.backoff_cap = kBackoffCap;
  options.established_after = 200ms;
  struct Wait {
    std::uint32_t attempt;
    Clock::duration left;  // from its publication to its end
  };
  std::mutex m;
  std::vector<Wait> waits;
  std::optional<MonoTime> last_until;
  TunnelRun run(rt, config, options, [&](const SessionStatus& s) {
    auto r = retrying(s.tunnel_state);
    std::lock_guard lk(m);
    if (!r || last_until == r->until) return;
    last_until = r->until;
    waits.push_back({r->attempt, r->until - Clock::now()});
    if (r->attempt == 2) relay.close_customers_at_once(0);  // the token is known now
  });
  auto waits_now = [&] {
    std::lock_guard lk(m);
    return waits;
  };
  ASSERT_TRUE(eventually([&] { return waits_now().size() >= 2; }));
  ASSERT_EQ(waits_now()[1].attempt, 2u);

  ASSERT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
  std::this_thread::sleep_for(options.established_after * 2);
  relay.close_customer(kToken, 1001, "restart");
  ASSERT_TRUE(eventually([&] { return waits_now().size() >= 3; }));
  const Wait after = waits_now()[2];
  EXPECT_EQ(after.attempt, 1u);
  EXPECT_LE(after.left, kBackoffBase);
  EXPECT_EQ(run.retries()[2].detail, "relay closed the tunnel: 1001 restart");
  EXPECT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
}

// --------------------------------------------------------------- the clocks

// A made-up pair of clocks that stand still until the test moves them.
class StillClocks {
 public:
  MonoTime mono() const {
    std::lock_guard lk(m_);
    return mono_;
  }
  detail::WallTime wall() const {
    std::lock_guard lk(m_);
    return wall_;
  }
  void move(std::chrono::nanoseconds mono, std::chrono::nanoseconds wall) {
    std::lock_guard lk(m_);
    mono_ += mono;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(wall);
  }

 private:
  mutable std::mutex m_;
  MonoTime mono_ = Clock::now();
  detail::WallTime wall_ = std::chrono::system_clock::now();
};

// The clocks move after each wait is published and before the next round
// begins; the wait at the end of the following iteration is the short one
// only when the wall clock ran more than 20 s ahead.
TEST(Tunnel, AWallClockFarAheadOfTheMonotonicClockShortensTheNextWait) {
  struct Step {
    std::chrono::nanoseconds mono, wall;
    bool short_wait;  // for the wait of the iteration after this step
  };
  const std::vector<Step> steps = {
      {30s, 60s, true},
      {30s, 45s, false},
      {30s, 50s, false},
      {0s, -60s, false},  // set back
      {0s, 20s + std::chrono::nanoseconds(1), true},
  };
  rt::Runtime rt(2, 1);
  auto clocks = std::make_shared<StillClocks>();
  auto options = quick_options();
  options.mono_now = [clocks] { return clocks->mono(); };
  options.wall_now = [clocks] { return clocks->wall(); };

  struct Seen {
    std::chrono::nanoseconds wait;
    std::uint32_t attempt;
  };
  std::mutex m;
  std::vector<Seen> seen;
  std::optional<tunnel_state::Retrying> last;
  std::unique_ptr<TunnelRun> run;
  std::atomic<bool> stop_now{false};
  run = std::make_unique<TunnelRun>(rt, TunnelConfig{}, options, [&](const SessionStatus& s) {
    auto r = retrying(s.tunnel_state);
    if (!r) return;
    std::lock_guard lk(m);
    if (last && *last == *r) return;
    last = *r;
    seen.push_back({r->until - clocks->mono(), r->attempt});
    if (seen.size() <= steps.size())
      clocks->move(steps[seen.size() - 1].mono, steps[seen.size() - 1].wall);
    else
      stop_now = true;
  });
  ASSERT_TRUE(eventually([&] { return stop_now.load(); }));
  run->stop();
  ASSERT_TRUE(run->wait_ended());

  std::lock_guard lk(m);
  ASSERT_GE(seen.size(), steps.size() + 1);
  // The first wait follows a round with no clock movement: the back-off.
  EXPECT_EQ(seen[0].attempt, 1u);
  std::uint32_t attempt = 1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen& w = seen[i + 1];
    if (steps[i].short_wait) {
      EXPECT_EQ(w.wait, kResumeWait);
      EXPECT_EQ(w.attempt, attempt);  // the count stays
    } else {
      EXPECT_NE(w.wait, kResumeWait);
      EXPECT_LE(w.wait, options.backoff_cap);
      EXPECT_EQ(w.attempt, ++attempt);
    }
  }
}

// ------------------------------------------------- reconnects and streams

// The relay goes away and comes back on the same port while the tunnel
// runs: the task reconnects by itself and a stream opened after that
// carries bytes both ways. Each connection's streams are added when it
// ends by itself, and not when a stop drops it.
TEST(Tunnel, ReconnectsAfterTheRelayRestartsAndCountsStreamsOfEndedConnections) {
  rt::Runtime rt(2, 1);
  TunnelFixture fixture(rt.executor());
  TunnelConfig config;
  config.relay_urls = {fixture.customer_url()};
  config.adb_port = fixture.echo_port();
  auto options = quick_options();
  options.backoff_base = 50ms;
  TunnelRun run(rt, config, options);

  ASSERT_TRUE(run.wait_state([](const TunnelState& s) { return connected(s) != nullptr; }));
  ASSERT_TRUE(fixture.wait_paired());
  EXPECT_EQ(fixture.echo_through("before the restart"), "before the restart");
  EXPECT_EQ(fixture.echo_through("a second stream"), "a second stream");
  const auto first_since = connected(run.snapshot().tunnel_state)->since;

  fixture.restart_relay();
  ASSERT_TRUE(run.wait_retries(1));
  EXPECT_EQ(run.retries().front().code, "E-TUNNEL");
  ASSERT_TRUE(run.wait_state([&](const TunnelState& s) { return connected(s) && connected(s)->since > first_since; }));
  EXPECT_EQ(run.snapshot().streams_opened, 2u);
  ASSERT_TRUE(fixture.wait_paired());
  const std::string payload(100000, 'x');
  EXPECT_EQ(fixture.echo_through(payload), payload);
  EXPECT_EQ(fixture.echo_through("after the restart"), "after the restart");

  const auto stopped_at = Clock::now();
  run.stop();
  ASSERT_TRUE(run.wait_ended());
  EXPECT_LT(Clock::now() - stopped_at, 1s);
  auto s = run.snapshot();
  EXPECT_TRUE(is_disconnected(s.tunnel_state));
  EXPECT_EQ(s.streams_opened, 2u);
  EXPECT_EQ(s.active_relay, 0u);
}

// ---------------------------------------------------------- stops and logs

// Every event goes to the test's recorder and, as in the program, through
// the capture layer into a log store.
class Both : public logging::Subscriber {
 public:
  std::shared_ptr<LogCapture> events = std::make_shared<LogCapture>();
  std::shared_ptr<logging::LogBuffer> store = logging::LogBuffer::create(3000);
  void on_event(const logging::Event& e) override {
    events->on_event(e);
    layer_.on_event(e);
  }

 private:
  logging::CaptureLayer layer_{store};
};

// With a real token in the endpoint URLs: a connection that a stop drops at
// once, then failed rounds whose long wait a stop ends. No log event and no
// line of the log store carries the token; an endpoint shows as its host and
// port.
TEST(Tunnel, StopsEndTheTaskPromptlyAndNoLogCarriesTheToken) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  const std::string token = config::generate_token();
  auto log = std::make_shared<Both>();
  logging::set_filter(*logging::Filter::parse("trace"));
  logging::set_subscriber(log);
  TunnelConfig config;
  config.relay_urls = {net::join_url(relay.base_url() + "/", "bridge") + "?token=" + net::percent_encode(token),
                       net::join_url("https://relay.example.com/", "bridge") + "?token=" + net::percent_encode(token)};
  const std::string relay_label = "127.0.0.1:" + std::to_string(relay.port());

  {  // A stop while the multiplexer runs.
    TunnelRun run(rt, config, quick_options());
    ASSERT_TRUE(run.wait_state([](const TunnelState& s) { return connected(s) != nullptr; }));
    ASSERT_TRUE(eventually([&] { return relay.customer_count(token) == 1; }));
    const auto stopped_at = Clock::now();
    run.stop();
    ASSERT_TRUE(run.wait_ended());
    EXPECT_LT(Clock::now() - stopped_at, 1s);
    EXPECT_TRUE(is_disconnected(run.snapshot().tunnel_state));
    EXPECT_EQ(run.snapshot().active_relay, 0u);
    EXPECT_TRUE(eventually([&] { return relay.customer_count(token) == 0; }));
    EXPECT_EQ(log->events->with_message("relay connection established")[0].get("endpoint"), relay_label);
  }
  {  // A stop during a long wait.
    relay.refuse_with(403);
    auto options = quick_options();
    options.backoff_base = 10s;
    options.backoff_cap = 20s;
    TunnelRun run(rt, config, options);
    ASSERT_TRUE(run.wait_retries(1));
    const auto stopped_at = Clock::now();
    run.stop();
    ASSERT_TRUE(run.wait_ended());
    EXPECT_LT(Clock::now() - stopped_at, 1s);
    EXPECT_TRUE(is_disconnected(run.snapshot().tunnel_state));
    // Nor does what the window shows carry it.
    EXPECT_EQ(run.retries().front().detail.find(token), std::string::npos) << run.retries().front().detail;
    ASSERT_TRUE(run.snapshot().last_error);
    EXPECT_EQ(run.snapshot().last_error->find(token), std::string::npos) << *run.snapshot().last_error;
  }
  logging::set_subscriber(nullptr);
  logging::set_filter(logging::Filter::default_filter());

  auto warns = log->events->with_message("relay connection failed");
  ASSERT_EQ(warns.size(), 2u);
  std::vector<std::string> endpoints = {warns[0].get("endpoint"), warns[1].get("endpoint")};
  std::sort(endpoints.begin(), endpoints.end());
  EXPECT_EQ(endpoints, (std::vector<std::string>{relay_label, "https:"}));
  const auto events = log->events->events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.message.find(token), std::string::npos) << e.message;
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find(token), std::string::npos) << name << "=" << value;
  }
  const auto lines = log->store->since(0);
  ASSERT_EQ(lines.size(), events.size());
  bool saw_refusal = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.format_line().find(token), std::string::npos) << l.format_line();
    if (l.message.starts_with("relay connection failed endpoint=127.0.0.1:")) {
      EXPECT_EQ(l.message, "relay connection failed endpoint=" + relay_label +
                               " code=\"E-WS-REJECTED\" stage=\"websocket\" detail=relay rejected the upgrade");
      EXPECT_EQ(l.target, "tunnel");
      saw_refusal = true;
    }
  }
  EXPECT_TRUE(saw_refusal);
}

// The session's handle going away is a stop too, for a task that waits.
TEST(Tunnel, ADroppedHandleEndsTheWait) {
  rt::Runtime rt(2, 1);
  auto options = quick_options();
  options.backoff_base = 10s;
  TunnelRun run(rt, TunnelConfig{}, options);
  ASSERT_TRUE(run.wait_retries(1));
  run.drop_handle();
  ASSERT_TRUE(run.wait_ended(1s));
  EXPECT_TRUE(is_disconnected(run.snapshot().tunnel_state));
}

}  // namespace
}  // namespace nebu::customer::test
