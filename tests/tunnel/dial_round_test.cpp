// One dial round against loopback peers: the spacing of the starts, the
// order of the failures, and that no connection but the winner's survives.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "support/relay.hpp"

namespace nebu::customer::test {
namespace {

using testing::TestRelay;

const std::string kToken = "dial-round-token-0123456789";

RoundEnd dial(rt::Runtime& rt, std::vector<std::string> urls, DialRoundOptions options) {
  return testing::run_on(rt.make_strand(), dial_round(std::move(urls), std::move(options)), 30s);
}

DialRoundOptions with(const NameResolver& names, Clock::duration spacing) {
  DialRoundOptions o;
  o.resolver = names.resolver();
  o.spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(spacing);
  return o;
}

std::vector<std::size_t> positions(const RoundEnd& end) {
  std::vector<std::size_t> out;
  for (auto& f : end.failures) out.push_back(f.position);
  return out;
}

TEST(DialRound, AnEmptyListFailsAtOnceWithoutFailures) {
  rt::Runtime rt(2, 1);
  NameResolver names;
  auto end = dial(rt, {}, with(names, 250ms));
  EXPECT_FALSE(end.win);
  EXPECT_TRUE(end.failures.empty());
}

// Failures come in the order they happened, not in the endpoints' order,
// and an early failure does not bring the next start forward.
TEST(DialRound, FailuresKeepTheirOrderAndStartsKeepTheirSpacing) {
  rt::Runtime rt(2, 1);
  const auto closed = testing::closed_port();
  {
    NameResolver names;
    names.set("slow.test", NameResolver::fail_after(200ms));
    auto end = dial(rt, {ws_url("slow.test", closed, kToken), ws_url("refused.test", closed, kToken)},
                    with(names, 60ms));
    ASSERT_FALSE(end.win);
    EXPECT_EQ(positions(end), (std::vector<std::size_t>{1, 0}));
    EXPECT_EQ(end.failures[0].error.code, net::ErrorCode::TcpRefused);
    EXPECT_EQ(end.failures[1].error.code, net::ErrorCode::Dns);
  }
  {
    NameResolver names;
    auto end = dial(rt, {ws_url("a.test", closed, kToken), ws_url("b.test", closed, kToken)}, with(names, 100ms));
    ASSERT_FALSE(end.win);
    EXPECT_EQ(positions(end), (std::vector<std::size_t>{0, 1}));
    auto calls = names.calls();
    ASSERT_EQ(calls.size(), 2u);
    // (Each lookup comes a moment after its task started; the moments differ.)
    EXPECT_GE(calls[1].at - calls[0].at, 80ms);
  }
}

// An endpoint whose dial is still in its handshake when another wins is
// cancelled, and its TCP connection closed.
TEST(DialRound, ALoserInTheMiddleOfItsDialIsClosed) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  testing::SilentServer silent;
  NameResolver names;
  auto end = dial(rt, {ws_url("silent.test", silent.port(), kToken), ws_url("relay.test", relay.port(), kToken)},
                  with(names, 30ms));
  ASSERT_TRUE(end.win);
  EXPECT_EQ(end.win->position, 1u);
  EXPECT_TRUE(end.win->connection);
  EXPECT_TRUE(end.failures.empty());
  const int fd = silent.accept_within(2000ms);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(testing::peer_closes_within(fd, 2000ms));
  EXPECT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
}

// Two endpoints that open at nearly the same moment: one carries on, the
// other's connection is closed, whether its dial was cut short or had
// already finished.
TEST(DialRound, OfTwoWinnersOnlyOneConnectionStays) {
  rt::Runtime rt(2, 1);
  TestRelay relay(rt.executor());
  for (int i = 0; i < 5; ++i) {
    NameResolver names;
    auto end = dial(rt, {ws_url("a.test", relay.port(), kToken), ws_url("b.test", relay.port(), kToken)},
                    with(names, 0ms));
    ASSERT_TRUE(end.win);
    ASSERT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }));
    // By now the other connection has reached the relay or never will; it
    // must not stay.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(eventually([&] { return relay.customer_count(kToken) == 1; }, 2s));
    end.win.reset();
    ASSERT_TRUE(eventually([&] { return relay.customer_count(kToken) == 0; }));
  }
}

}  // namespace
}  // namespace nebu::customer::test
