// The staged dial against real sockets on loopback: TCP failures and the
// attempt spacing, the resolver stage, the request check, and the limits.
#include <gtest/gtest.h>

#include "net/dial.hpp"
#include "net_fixtures.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "support/tls_ca.hpp"

using namespace std::chrono_literals;
using nebu::net::connect_relay;
using nebu::net::DialResult;
using nebu::net::DialStage;
using nebu::net::DialTimeouts;
using nebu::net::ErrorCode;
using nebu::testing::LogCapture;
using nebu::testing::run_on;
using nebu::testing::ScopedEnv;
namespace asio = nebu::asio;
namespace tt = nebu::testing;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

const std::string kToken = "Zq7tok3n_abcdefghijklmnopqrstuv";

// The result is empty until the dial has returned. Tests therefore dereference twice: once for the
// optional, once for the value or error inside.
struct Timed {
  std::optional<DialResult> result;
  std::chrono::steady_clock::duration took{};
};

// connect_relay with a default-constructible result, for co_spawn.
asio::awaitable<std::optional<DialResult>> dial_once(std::string url, DialTimeouts t,
                                                     std::shared_ptr<nebu::net::Resolver> resolver = nullptr,
                                                     std::optional<std::filesystem::path> extra_ca = std::nullopt) {
  // The parameters are taken by value so that the coroutine frame owns them across suspensions.
  // Note the order: connect_relay wants extra_ca before the limits and the resolver last.
  co_return co_await connect_relay(std::move(url), std::move(extra_ca), t, std::move(resolver));
}

// Runs one connect_relay on the runtime and times it.
Timed dial(nebu::rt::Runtime& rt, std::string url, DialTimeouts t,
           std::shared_ptr<nebu::net::Resolver> resolver = nullptr,
           std::optional<std::filesystem::path> extra_ca = std::nullopt) {
  Timed out;
  auto start = std::chrono::steady_clock::now();
  // Each dial gets a fresh strand. The 60 s given to run_on lie far above the limits these tests
  // expect to hit, so a dial's own limit should end it first.
  out.result = run_on(rt.make_strand(), dial_once(std::move(url), t, std::move(resolver), std::move(extra_ca)), 60s);
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

// Call this only when the result holds an error. The reference points into the Timed object, so
// that object must be a named variable that outlives it.
const nebu::net::DialError& error_of(const Timed& t) { return t.result->error(); }

// Shortens the connect limit alone; the other limits keep their defaults and should not interfere.
DialTimeouts short_connect(milliseconds connect) {
  DialTimeouts t;
  t.connect = connect;
  return t;
}

}  // namespace

TEST(Dial, RefusedPortEndsTheTcpStageAtOnce) {
  nebu::rt::Runtime rt(2, 1);
  auto log = LogCapture::install();
  const auto port = tt::closed_port();
  auto r = dial(rt, "ws://127.0.0.1:" + std::to_string(port) + "/bridge?token=" + kToken, DialTimeouts{});
  ASSERT_FALSE(*r.result);
  const auto& e = error_of(r);
  EXPECT_EQ(e.code, ErrorCode::TcpRefused);
  EXPECT_EQ(e.stage, DialStage::Tcp);
  // Searching backwards from position 0 can match only at index 0, so this is a prefix test. The
  // same form is used for the other prefixes in these tests.
  EXPECT_EQ(e.message.rfind("connection refused: ", 0), 0u) << e.message;
  EXPECT_NE(e.message.find("(os error 111)"), std::string::npos) << e.message;
  ASSERT_TRUE(e.elapsed);
  // A refusal must end the stage by itself, long before a connect limit could.
  EXPECT_LT(*e.elapsed, 1s);
  EXPECT_LT(r.took, 1s);
  EXPECT_EQ(e.to_string().rfind("E-TCP-REFUSED [tcp] connection refused: ", 0), 0u);
  auto failed = log->with_message("tcp attempt failed");
  // One address means one attempt, so there is exactly one failure record.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "nebu_bridge_core::net");
  EXPECT_EQ(failed[0].level, nebu::logging::LogLevel::Debug);
  EXPECT_EQ(failed[0].get("addr"), "127.0.0.1:" + std::to_string(port));
  EXPECT_NE(failed[0].get("error").find("Connection refused"), std::string::npos);
  EXPECT_EQ(log->count("tcp connected"), 0u);
  LogCapture::uninstall();
}

TEST(Dial, LimitsTooLargeToRepresentActAsNoLimit) {
  nebu::rt::Runtime rt(2, 1);
  // Adding the largest nanosecond count to a current clock reading would overflow a signed 64-bit
  // count, and such a deadline could land in the past. Both dials below would then end as
  // time-outs.
  const auto huge = std::chrono::nanoseconds::max();
  tt::TestRelay relay(rt.executor());
  auto ok = dial(rt, relay.customer_url(kToken), DialTimeouts{huge, huge, huge, huge});
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(*ok.result) << error_of(ok).to_string();
  // The failure path has to work without limits too: the refusal must come through with its own
  // code.
  auto refused = dial(rt, "ws://127.0.0.1:" + std::to_string(tt::closed_port()), DialTimeouts{huge, huge, huge, huge});
  ASSERT_FALSE(*refused.result);
  EXPECT_EQ(error_of(refused).code, ErrorCode::TcpRefused);
}

TEST(Dial, ConnectThatNeverCompletesGivesEveryAddressTimedOut) {
  nebu::rt::Runtime rt(2, 1);
  tt::Blackhole hole;
  auto log = LogCapture::install();
  // The variable has to be set before from_env reads it.
  ScopedEnv env("NEBU_BRIDGE_CONNECT_TIMEOUT_MS", "500");
  auto t = DialTimeouts::from_env();
  // If the override did not take effect, the time bounds below would mean nothing, so stop here.
  ASSERT_EQ(t.connect, 500ms);
  auto r = dial(rt, "ws://127.0.0.1:" + std::to_string(hole.port()) + "/bridge", t);
  ASSERT_FALSE(*r.result);
  const auto& e = error_of(r);
  EXPECT_EQ(e.to_string().rfind("E-TCP-TIMEOUT [tcp] every address timed out after ", 0), 0u) << e.to_string();
  ASSERT_TRUE(e.elapsed);
  // The lower bound shows that the attempt used its full limit; the upper one leaves a second for
  // scheduling delays.
  EXPECT_GE(*e.elapsed, 500ms);
  EXPECT_LT(*e.elapsed, 1500ms);
  // A time-out of an attempt is not logged.
  EXPECT_EQ(log->count("tcp attempt failed"), 0u);
  EXPECT_EQ(log->count("tcp task cancelled"), 0u);
  LogCapture::uninstall();
}

TEST(Dial, AttemptsStart250msApartAndTheLastToEndDecides) {
  // The first address refuses at once; the second attempt still waits for
  // its turn, then times out: the stage ends as a time-out, not a refusal.
  nebu::rt::Runtime rt(2, 1);
  tt::Blackhole hole;
  auto log = LogCapture::install();
  auto refused = tt::loopback(tt::closed_port());
  // The order matters: the refused address comes first, so its attempt is over at about 0 ms while
  // the second is still waiting to start at 250 ms.
  auto resolver = tt::fixed_resolver({refused, hole.endpoint()});
  auto r = dial(rt, "ws://relay.test/bridge", short_connect(500ms), resolver);
  ASSERT_FALSE(*r.result);
  const auto& e = error_of(r);
  // The refusal came first but the time-out ended last, and the last one names the error.
  EXPECT_EQ(e.code, ErrorCode::TcpTimeout);
  EXPECT_EQ(e.message, "every address timed out");
  ASSERT_TRUE(e.elapsed);
  EXPECT_GE(*e.elapsed, 750ms);  // 250 ms spacing + the second attempt's 500 ms
  EXPECT_LT(*e.elapsed, 1600ms);
  // The one record belongs to the refusal.
  EXPECT_EQ(log->count("tcp attempt failed"), 1u);
  // Both attempts are fed from a single lookup.
  EXPECT_EQ(resolver->calls.load(), 1);
  LogCapture::uninstall();
}

TEST(Dial, LaterAddressWinsAndTheLosingAttemptClosesItsLateSocket) {
  nebu::rt::Runtime rt(2, 1);
  tt::Blackhole hole;
  tt::TestRelay relay(rt.executor());
  auto log = LogCapture::install();
  auto resolver = tt::fixed_resolver({hole.endpoint(), tt::loopback(relay.port())});
  // The first address hangs, so the relay's attempt starts at about 250 ms and wins. The long
  // 4000ms limit keeps the losing attempt alive until its SYN is sent again, which Linux first
  // does after about a second.
  auto r = dial(rt, "ws://relay.test:" + std::to_string(relay.port()) + "/bridge?token=" + kToken,
                short_connect(4000ms), resolver);
  ASSERT_TRUE(*r.result) << error_of(r).to_string();
  EXPECT_GE(r.took, 250ms);
  EXPECT_LT(r.took, 1500ms);
  auto connected = log->with_message("tcp connected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].get("addr"), "127.0.0.1:" + std::to_string(relay.port()));

  // The losing attempt was not cancelled: once the queue has room, its SYN
  // retry gets through, and the attempt closes the late socket unused.
  hole.drain();
  int late = hole.accept_within(4000ms);
  ASSERT_GE(late, 0) << "the first attempt was cancelled instead of left to run";
  EXPECT_TRUE(tt::peer_closes_within(late, 2000ms));
  // The late connection must not be reported as a second success.
  EXPECT_EQ(log->count("tcp connected"), 1u);
  LogCapture::uninstall();
}

TEST(Dial, FirstAddressThatConnectsQuicklyIsTheOnlyOneTried) {
  nebu::rt::Runtime rt(2, 1);
  tt::TestRelay relay(rt.executor());
  // The second address really listens, so an attempt to reach it would show up as an accepted
  // connection.
  tt::SilentServer second;
  auto resolver = tt::fixed_resolver({tt::loopback(relay.port()), second.endpoint()});
  auto r = dial(rt, "ws://relay.test/bridge?token=" + kToken, DialTimeouts{}, resolver);
  ASSERT_TRUE(*r.result) << error_of(r).to_string();
  // A negative value means that nobody connected. Waiting 500 ms covers the 250 ms after which a
  // second attempt would have started.
  EXPECT_LT(second.accept_within(500ms), 0);

  // The dial ran on a strand; the connection's strand sits directly on the
  // io_context, not on the strands of the dial or of its attempt.
  auto ex = r.result->value()->executor();
  // The executor is type-erased, and target() returns null unless the stored type is exactly this
  // one. A strand wrapped around another strand would fail the check below.
  auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  ASSERT_NE(strand, nullptr);
  EXPECT_TRUE(strand->get_inner_executor() == rt.io().get_executor());
}

TEST(Dial, DialThatEndsWhenTheOverallLimitPassesKeepsItsOwnResult) {
  // A limit of zero has passed by the time anything is awaited; a dial that
  // fails without waiting still reports its own error.
  nebu::rt::Runtime rt(2, 1);
  DialTimeouts t;
  t.overall = 0ns;
  // The passed limit and the dial's own failure compete, so one run could pass by luck. Fifty runs
  // make a wrong choice likely to show.
  for (int i = 0; i < 50; ++i) {
    auto r = dial(rt, "https://relay.example/bridge", t);
    ASSERT_FALSE(*r.result);
    ASSERT_EQ(error_of(r).code, ErrorCode::Url) << "run " << i << ": " << error_of(r).to_string();
  }
}

TEST(Dial, RequestThatCannotBeBuiltFailsAfterTheTcpConnection) {
  nebu::rt::Runtime rt(2, 1);
  tt::SilentServer server;
  // The space in "/a b" is what makes the request invalid. The address itself is fine, so the TCP
  // stage succeeds first.
  auto r = dial(rt, "ws://127.0.0.1:" + std::to_string(server.port()) + "/a b?token=" + kToken, DialTimeouts{});
  ASSERT_FALSE(*r.result);
  const auto& e = error_of(r);
  EXPECT_EQ(e.to_string(), "E-URL [url] invalid handshake request: invalid uri character");
  // Time was spent on the connection, yet this error carries none.
  EXPECT_FALSE(e.elapsed);
  // It cost a connection first, which the dial then closed.
  int fd = server.accept_within(1000ms);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tt::peer_closes_within(fd, 1000ms));
}

TEST(Dial, ResolverStageFailures) {
  nebu::rt::Runtime rt(2, 1);
  auto failing = std::make_shared<tt::FakeResolver>(
      [](std::string, std::uint16_t) -> asio::awaitable<nebu::net::ResolveResult> {
        // The resolver's own text is kept, and the dial puts host and port in front:
        // "relay.test:80: no such host".
        co_return nebu::rt::Err(std::string("no such host"));
      });
  auto empty = tt::fixed_resolver({});
  auto throwing = std::make_shared<tt::FakeResolver>(
      [](std::string, std::uint16_t) -> asio::awaitable<nebu::net::ResolveResult> {
        throw std::runtime_error("resolver broke");
        // Never reached, but the keyword makes the lambda a coroutine. Without it the exception
        // would leave the call itself instead of surfacing when the result is awaited.
        co_return std::vector<tcp::endpoint>{};
      });
  DialTimeouts quick_dns;
  quick_dns.dns = 500ms;

  struct Case {
    const char* url;
    std::shared_ptr<nebu::net::Resolver> resolver;
    const char* message;
    ErrorCode code;
    bool has_elapsed;
  };
  // Without a port in the URL, wss gives 443 and ws gives 80. The brackets of an IPv6 host are
  // dropped, so [::1]:8443 appears as ::1:8443. An empty answer is the one case without an elapsed
  // time.
  const Case cases[] = {
      {"wss://relay.test/bridge", tt::slow_resolver(5s), "relay.test:443 did not resolve within 500ms",
       ErrorCode::DnsTimeout, true},
      {"wss://[::1]:8443/bridge", tt::slow_resolver(5s), "::1:8443 did not resolve within 500ms",
       ErrorCode::DnsTimeout, true},
      {"ws://relay.test/bridge", failing, "relay.test:80: no such host", ErrorCode::Dns, true},
      {"ws://relay.test:81/bridge", empty, "relay.test:81 resolved to no addresses", ErrorCode::Dns, false},
      {"ws://relay.test/bridge", throwing, "relay.test:80: resolver broke", ErrorCode::Dns, true},
  };
  for (const auto& c : cases) {
    auto r = dial(rt, c.url, quick_dns, c.resolver);
    ASSERT_FALSE(*r.result) << c.url;
    const auto& e = error_of(r);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.stage, DialStage::Dns);
    EXPECT_EQ(e.elapsed.has_value(), c.has_elapsed) << c.message;
    // The lookup takes 5 s, so returning within 1.5 s shows that the dial stopped waiting at its
    // own 500 ms limit.
    if (c.code == ErrorCode::DnsTimeout) {
      EXPECT_GE(*e.elapsed, 500ms);
      EXPECT_LT(r.took, 1500ms);
    }
  }
}

TEST(Dial, OverallLimitAbandonsAHangingLookupWhichRunsToItsEnd) {
  nebu::rt::Runtime rt(2, 1);
  ScopedEnv env("NEBU_BRIDGE_OVERALL_TIMEOUT_MS", "1000");
  auto t = DialTimeouts::from_env();
  // The 1000 ms asked for is raised to 2 s by from_env, and the message and bounds below rely on
  // that.
  ASSERT_EQ(t.overall, 2s);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lookup needs 2600 ms and so outlives the 2 s limit. Because the dial must return within
  // 2500 ms, it cannot have waited for the answer.
  auto r = dial(rt, "wss://relay.test/bridge?token=" + kToken, t, tt::slow_resolver(2600ms, finished));
  ASSERT_FALSE(*r.result);
  const auto& e = error_of(r);
  EXPECT_EQ(e.code, ErrorCode::Timeout);
  // The overall limit is reported under the websocket stage even though the dial was still in its
  // lookup.
  EXPECT_EQ(e.stage, DialStage::Websocket);
  EXPECT_EQ(e.message, "dial did not finish within 2s");
  EXPECT_FALSE(e.http_status);
  ASSERT_TRUE(e.elapsed);
  EXPECT_GE(*e.elapsed, 2s);
  EXPECT_LT(r.took, 2500ms);
  // The trailing "20" accepts elapsed times from 2000 to 2099 ms.
  EXPECT_EQ(e.to_string().rfind("E-TIMEOUT [websocket] dial did not finish within 2s after 20", 0), 0u);
  EXPECT_FALSE(finished->load());
  // The dial returned at about 2.0 s, so this sleep ends at about 3.0 s, past the 2.6 s at which
  // the lookup finishes.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(finished->load()) << "the lookup was cancelled instead of left to answer";
}

TEST(Dial, OverallLimitDuringTheHandshakeClosesTheConnection) {
  nebu::rt::Runtime rt(2, 1);
  tt::SilentServer server;
  DialTimeouts t;
  t.overall = 2s;
  auto r = dial(rt, "ws://127.0.0.1:" + std::to_string(server.port()) + "/bridge", t);
  ASSERT_FALSE(*r.result);
  EXPECT_EQ(error_of(r).code, ErrorCode::Timeout);
  EXPECT_EQ(error_of(r).message, "dial did not finish within 2s");
  // Accepting after the dial has ended still works, because the kernel completed the connection
  // and kept it in the listen queue. The descriptor then shows whether the client side was closed.
  int fd = server.accept_within(100ms);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(tt::peer_closes_within(fd, 500ms));
}

// The one test that waits for the fixed 10 s handshake limit: both schemes at once.
TEST(Dial, SilentServerExceedsTheHandshakeLimitOnBothSchemes) {
  nebu::rt::Runtime rt(2, 1);
  tt::TestCa ca;
  // The wss dial needs a root to get through TLS setup, so that it ends in the silent handshake
  // and not in a setup error. The variable must be set before the dial starts.
  ScopedEnv cert_file("SSL_CERT_FILE", ca.ca_file().c_str());
  ScopedEnv cert_dir("SSL_CERT_DIR", nullptr);
  tt::SilentServer tls_server, plain_server;
  DialTimeouts t;  // handshake 10 s
  // The coroutine uses the lambda's captured references, so the lambda and the locals must stay
  // alive until it ends; run_on blocks for that long.
  auto both = [&]() -> asio::awaitable<std::pair<std::optional<DialResult>, std::optional<DialResult>>> {
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both dials at once and waits for both, so the test takes about 10 s
    // instead of 20. The 12 s bound below would catch them running in turn.
    auto [a, b] = co_await (dial_once("wss://127.0.0.1:" + std::to_string(tls_server.port()) + "/bridge", t) &&
                            dial_once("ws://127.0.0.1:" + std::to_string(plain_server.port()) + "/bridge", t));
    co_return std::make_pair(std::move(a), std::move(b));
  };
  auto start = std::chrono::steady_clock::now();
  auto [tls_result, plain_result] = run_on(rt.make_strand(), both(), 30s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 12s);

  ASSERT_FALSE(*tls_result);
  const auto& te = tls_result->error();
  EXPECT_EQ(te.message, "handshake exceeded 10s");
  // The same silence is blamed on different stages: with wss the TLS handshake was pending, with
  // ws the upgrade answer.
  EXPECT_EQ(te.stage, DialStage::Tls);
  EXPECT_EQ(te.code, ErrorCode::TlsTimeout);
  ASSERT_TRUE(te.elapsed);
  EXPECT_GE(*te.elapsed, 10s);

  ASSERT_FALSE(*plain_result);
  const auto& pe = plain_result->error();
  EXPECT_EQ(pe.message, "handshake exceeded 10s");
  EXPECT_EQ(pe.stage, DialStage::Websocket);
  EXPECT_EQ(pe.code, ErrorCode::WsTimeout);
  EXPECT_EQ(pe.to_string().rfind("E-WS-TIMEOUT [websocket] handshake exceeded 10s after 10", 0), 0u);

  // Both connections were closed when the limit passed.
  for (auto* s : {&tls_server, &plain_server}) {
    int fd = s->accept_within(100ms);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(tt::peer_closes_within(fd, 500ms));
  }
}

TEST(Dial, CancellingTheDialClosesItsConnectionAtOnce) {
  nebu::rt::Runtime rt(2, 1);
  tt::SilentServer server;
  // The cancellation must end the task as a cancellation, not as a fatal error.
  auto fatal = std::make_shared<std::vector<std::string>>();
  auto previous = nebu::rt::set_panic_hook([fatal](const std::string& d) { fatal->push_back(d); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes its data as parameters, which are copied into the
  // coroutine frame. The frame therefore does not depend on the lambda object.
  auto body = [](std::string url, std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
    auto r = co_await dial_once(std::move(url), DialTimeouts{});
    (void)r;
    ended->store(true);  // not reached: the dial is cancelled first
  };
  auto task = nebu::rt::spawn(rt.make_strand(), body("ws://127.0.0.1:" + std::to_string(server.port()), ended));
  // An accepted connection proves that the TCP stage is over before the abort, so there is a
  // socket to close.
  int fd = server.accept_within(2000ms);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(200ms);  // the dial now waits in its handshake
  task.abort();
  EXPECT_TRUE(tt::peer_closes_within(fd, 500ms));
  // The task must have ended before the flag and the list are read, or a late write could be
  // missed.
  run_on(rt.make_strand(), task.join(), 2s);
  EXPECT_FALSE(ended->load());
  // The previous hook is put back so that later tests do not report into this list.
  nebu::rt::set_panic_hook(previous);
  EXPECT_TRUE(fatal->empty()) << fatal->front();
}
