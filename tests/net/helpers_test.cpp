// Durations' debug form, the back-off, the relay pool and the URL helpers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "net/backoff.hpp"
#include "net/duration.hpp"
#include "net/relay_pool.hpp"
#include "net/relay_url.hpp"

using namespace std::chrono_literals;
using nebu::net::Backoff;
using nebu::net::RelayPool;
using std::chrono::nanoseconds;

// Seconds are the largest unit, so 120s stays "120s" and 125003ms prints as "125.003s". Trailing
// zeros of the fraction are dropped (1500ms gives "1.5s"), while inner ones stay (1s + 1ns gives
// "1.000000001s").
TEST(DurationDebug, PrintsTheLargestWholeUnitAndASignificantFraction) {
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {10s, "10s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {2500ms, "2.5s"},
      {22s, "22s"},
      {500ms, "500ms"},
      {125003ms, "125.003s"},
      {1ms + 1ns, "1.000001ms"},
      {1s + 1ns, "1.000000001s"},
      {1500ns, "1.5\xC2\xB5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {120s, "120s"},
  };
  for (const auto& c : cases) EXPECT_EQ(nebu::net::duration_debug(c.d), c.text) << c.text;
}

TEST(Backoff, DelayDoublesUpToTheCapAndCarriesJitterInTheLowerHalf) {
  struct Case {
    std::uint32_t attempt;
    // The delay before jitter: 600 ms × 2^attempt, held at the cap. Attempt 5 gives 19200 ms,
    // attempt 6 would give 38400 ms and becomes 20 s. Attempt 1000 shows that a huge exponent
    // still lands on the cap.
    nanoseconds d;
  };
  // The tunnel's back-off: base 600 ms, cap 20 s.
  const Case cases[] = {{0, 600ms}, {1, 1200ms}, {2, 2400ms}, {3, 4800ms}, {4, 9600ms},
                        {5, 19200ms}, {6, 20s},   {7, 20s},     {1000, 20s}};
  for (const auto& c : cases) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      // next_delay() advances the attempt, so each draw needs a fresh object; a reused one would
      // move on to the next row's range.
      Backoff b{600ms, 20s, c.attempt};
      auto delay = b.next_delay();
      EXPECT_GE(delay, c.d / 2) << "attempt " << c.attempt;
      EXPECT_LT(delay, c.d) << "attempt " << c.attempt;
      EXPECT_EQ(b.attempt, c.attempt + 1);
      // Even the narrowest range, 300 to 600 ms, holds 300 million nanosecond values, so repeats
      // among 200 draws are rare and 150 distinct ones is a lenient bound.
      seen.insert(delay.count());
    }
    // A random factor, not a fixed one.
    EXPECT_GT(seen.size(), 150u) << "attempt " << c.attempt;
  }
}

TEST(Backoff, AttemptGrowsPerDelayAndSaturates) {
  Backoff b{600ms, 20s, 0};
  for (int i = 0; i < 10; ++i) b.next_delay();
  EXPECT_EQ(b.attempt, 10u);

  // The largest 32-bit value: one more step would wrap the counter to 0 and bring the delay back
  // down to the 600 ms base.
  Backoff top{600ms, 20s, 4294967295u};
  auto d = top.next_delay();
  EXPECT_EQ(top.attempt, 4294967295u);
  EXPECT_GE(d, 10s);
  EXPECT_LT(d, 20s);
}

TEST(Backoff, ZeroBaseGivesZeroAndAHugeBaseIsCapped) {
  // Doubling zero stays zero and leaves no range to draw jitter from, so the result is compared
  // exactly.
  Backoff zero{0ns, 20s, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(zero.next_delay(), 0ns);

  // base × 64 does not fit in a duration: it counts as above the cap.
  Backoff huge{nanoseconds::max() / 2, 20s, 6};
  // The base is 2^62 - 1, and 64 times that wraps to -64 in 64 bits, so an unchecked product would
  // fall below the lower bound.
  auto d = huge.next_delay();
  EXPECT_GE(d, 10s);
  EXPECT_LT(d, 20s);
}

TEST(Backoff, RandomSourceDiffersBetweenThreads) {
  // Each thread seeds its own generator from the secure source: two threads
  // must not produce the same sequence.
  std::vector<std::uint64_t> a, b;
  // Each vector is filled by one thread and read only after both joins, so no lock is needed.
  std::thread t1([&] {
    for (int i = 0; i < 4; ++i) a.push_back(nebu::net::random_u64());
  });
  std::thread t2([&] {
    for (int i = 0; i < 4; ++i) b.push_back(nebu::net::random_u64());
  });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
}

// Trimming comes before the comparison, which is why a padded copy counts as a repeat. The
// comparison is exact, so a different letter case makes a second entry.
TEST(RelayPool, TrimsDropsBlanksAndRepeatsKeepingFirstOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"only blanks", {"", "   ", "\t\n", "\xC2\xA0\xE3\x80\x80"}, {}},
      {"empty list", {}, {}},
      {"repeat with blanks", {"wss://a/x", "  wss://a/x  "}, {"wss://a/x"}},
      {"blank first then plain", {"\twss://a/x\r\n", "wss://a/x"}, {"wss://a/x"}},
      {"case differs", {"wss://A/x", "wss://a/x"}, {"wss://A/x", "wss://a/x"}},
      {"order kept", {"wss://c", "wss://a", "wss://b", "wss://a"}, {"wss://c", "wss://a", "wss://b"}},
      {"unicode white space", {"\xE2\x80\x83wss://a\xE3\x80\x80", "wss://a"}, {"wss://a"}},
      {"inner blanks stay", {" wss://a b "}, {"wss://a b"}},
      {"non-space unicode stays", {"\xC3\xA9wss://a"}, {"\xC3\xA9wss://a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RelayPool(c.in).urls(), c.out) << c.name;
}

// Works on bytes, not characters: the two bytes of one accented letter become two escapes, with
// upper-case hex digits. A percent sign is itself encoded, so encoding a text twice changes it
// again.
TEST(PercentEncode, KeepsUnreservedBytesAndEncodesEveryOtherByte) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {" ", "%20"},
      {"+", "%2B"},
      {"/", "%2F"},
      {"\xC3\xA9", "%C3%A9"},
      {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e"},
      {"%", "%25"},
      {"\x7F\x01", "%7F%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(nebu::net::percent_encode(c.in), c.out) << c.in;
}

// Exactly one slash ends up at the joint, even when both parts are empty. The base is not parsed:
// a slash at the end of a fragment is removed like any other, and a trailing blank shields the
// slash before it.
TEST(JoinUrl, RemovesOnlySlashesAtTheJoint) {
  struct Case {
    const char* base;
    const char* path;
    const char* out;
  };
  const Case cases[] = {
      {"wss://relay.example//", "/bridge", "wss://relay.example/bridge"},
      {"wss://relay.example", "bridge", "wss://relay.example/bridge"},
      {"", "bridge", "/bridge"},
      {"wss://relay.example", "", "wss://relay.example/"},
      {"", "", "/"},
      {"wss://r/ ", "bridge", "wss://r/ /bridge"},
      {"wss://r/x?y#z/", "//bridge?a", "wss://r/x?y#z/bridge?a"},
  };
  for (const auto& c : cases) EXPECT_EQ(nebu::net::join_url(c.base, c.path), c.out) << c.base << " + " << c.path;
}
