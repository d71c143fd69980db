// The level filter: directives, the environment variable and its fallback,
// and the facade's checks around it.
#include <gtest/gtest.h>

#include <atomic>

#include "helpers.hpp"
#include "logging/log.hpp"

namespace nebu::logging {
namespace {

using test::FacadeTest;
using test::ScopedEnv;

constexpr auto E = LogLevel::Error;
constexpr auto W = LogLevel::Warn;
constexpr auto I = LogLevel::Info;
constexpr auto D = LogLevel::Debug;
constexpr auto T = LogLevel::Trace;

// One question to a filter: expected is what enabled() must return for this level and target.
struct Probe {
  LogLevel level;
  const char* target;
  bool expected;
};

struct FilterCase {
  const char* directives;
  std::vector<Probe> probes;
};

// For "info,nebu_bridge_core=off,nebu_bridge_core::net=warn", an Error from nebu_bridge_core::mux
// matches only the off directive and is dropped. A Warn from nebu_bridge_core::net also matches
// the longer net directive, which wins, so it passes. The target log matches neither and falls
// back to the bare info.
TEST(Filter, DirectivesDecideByLongestTargetThenBareLevel) {
  // Level names work in upper case too, and blanks around commas and "=" as well as an empty
  // directive after a trailing comma are skipped. Without a bare level, a target that no directive
  // matches gets nothing, not even Error.
  const std::vector<FilterCase> cases = {
      {"info", {{I, "x", true}, {D, "x", false}, {E, "nebu_bridge_core::mux", true}}},
      {"DEBUG", {{D, "x", true}, {T, "x", false}}},
      {" warn , nebu_bridge_core::mux = trace ,",
       {{W, "x", true},
        {I, "x", false},
        {T, "nebu_bridge_core::mux", true},
        {T, "nebu_bridge_core::mux::reader", true},
        {I, "nebu_bridge_core", false},
        {I, "nebu_bridge_core::muxer", false}}},
      // A target matches itself and what lies below it at a "::" boundary.
      {"nebu_bridge_core=debug",
       {{D, "nebu_bridge_core", true},
        {D, "nebu_bridge_core::mux", true},
        {E, "nebu_bridge_core_x", false},
        {E, "nebu_bridge", false},
        {E, "other", false}}},
      {"info,nebu_bridge_core=off,nebu_bridge_core::net=warn",
       {{E, "nebu_bridge_core::mux", false},
        {W, "nebu_bridge_core::net", true},
        {I, "nebu_bridge_core::net", false},
        {I, "log", true}}},
      {"off", {{E, "x", false}}},
      // The later of two directives for one target counts, whatever their order.
      {"trace,error", {{W, "x", false}, {E, "x", true}}},
      {"a=error,a=trace", {{T, "a", true}}},
      {"a::b=trace,a=error", {{T, "a::b::c", true}, {W, "a::c", false}}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    // Must stop the test here on failure, since the probes dereference the optional.
    ASSERT_TRUE(f.has_value()) << c.directives;
    for (const auto& p : c.probes)
      EXPECT_EQ(f->enabled(p.level, p.target), p.expected)
          << c.directives << " / " << level_name(p.level) << " " << p.target;
  }
}

// The maximum is an upper bound over all directives: "warn,a=debug,b=off" gives Debug although
// only target a gets that far. With "off" it is -1, which lies below every level.
TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("off")->max_level(), -1);
  EXPECT_EQ(Filter::parse("warn,a=debug,b=off")->max_level(), static_cast<int>(D));
  EXPECT_EQ(Filter::default_filter().max_level(), static_cast<int>(I));
}

// Behaves exactly like "info,nebu_bridge_core=info" on a set of probes that
// tell every valid filter of the table below apart from it.
bool behaves_like_default(const Filter& f) {
  // Each valid value in the table below fails at least one probe: "debug" lets Debug from x
  // through, "nebu_bridge_core=trace" has no bare level and so stops Info from x, and
  // "info,nebu_bridge_core::mux=debug" lets Debug from mux through.
  const Probe probes[] = {{I, "x", true},
                          {D, "x", false},
                          {W, "x", true},
                          {I, "nebu_bridge_core::mux", true},
                          {D, "nebu_bridge_core::mux", false},
                          {T, "nebu_bridge_core_x", false},
                          {E, "log", true}};
  for (const auto& p : probes)
    if (f.enabled(p.level, p.target) != p.expected) return false;
  return true;
}

TEST(Filter, EnvironmentVariableUsedOnlyWhenEveryDirectiveIsValid) {
  struct Case {
    std::optional<std::string> value;
    bool is_default;
  };
  // Rows such as "debug,a=\xC3" start with a valid directive on purpose: if that part were kept,
  // Debug from x would pass and the filter would no longer look like the default.
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"debug", false},
      {"nebu_bridge_core=trace", false},
      {"info,nebu_bridge_core::mux=debug", false},
      {"", true},
      {" , ", true},
      {"verbose", true},
      {"info,loud", true},  // one bad directive spoils the whole value
      {"nebu_bridge_core=loud", true},
      {"=debug", true},
      {"info=", true},
      {"nebu bridge=debug", true},
      {"a=b=debug", true},
      {"info,\xC3\xBC=debug", true},           // valid UTF-8, not a target
      {"debug\xFF", true},                     // not UTF-8
      {"debug,a=\xC3", true},                  // cut-off sequence
      {"debug,\xED\xA0\x80=info", true},       // encoded surrogate
      {"debug,\xC0\xAF=info", true},           // overlong form
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so the variable is set before from_env() reads it and is restored
    // before the next row.
    ScopedEnv env(kFilterEnvVar, c.value);
    EXPECT_EQ(behaves_like_default(Filter::from_env()), c.is_default) << (c.value ? *c.value : "<unset>");
  }
}

TEST_F(FacadeTest, NothingPassesWithoutSubscriber) {
  set_filter(*Filter::parse("trace"));
  EXPECT_FALSE(enabled(E, "x"));
  // The level bound stays at -1 although the filter allows Trace, because it also depends on a
  // subscriber being there.
  EXPECT_EQ(detail::g_max_level.load(), -1);
}

class Counter : public Subscriber {
 public:
  void on_event(const Event&) override { ++count; }
  std::atomic<int> count{0};
};

TEST_F(FacadeTest, MacroChecksTheFilterBeforeBuildingFields) {
  auto counter = std::make_shared<Counter>();
  set_subscriber(counter);
  set_filter(*Filter::parse("warn,nebu_bridge_core::mux=debug"));
  // The bound follows the most verbose directive, here the one for mux, so Debug events get past
  // it for any target and the filter has to decide on the target.
  EXPECT_EQ(detail::g_max_level.load(), static_cast<int>(D));

  int built = 0;
  // Counts how often a field argument is evaluated. The macros must leave it alone for an event
  // that does not pass.
  auto expensive = [&] {
    ++built;
    return 1;
  };
  // Trace lies above the bound of Debug. The next event is within the bound, but its target
  // matches only the bare warn. Only the third one builds its field, and together with the Warn
  // after it two events reach the counter.
  NEBU_LOG_TRACE("nebu_bridge_core::mux", "above every directive", field("n", expensive()));
  NEBU_LOG_DEBUG("nebu_bridge_core::net", "filtered by target", field("n", expensive()));
  NEBU_LOG_DEBUG("nebu_bridge_core::mux", "passes", field("n", expensive()));
  NEBU_LOG_WARN("other", "passes without fields");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(counter->count.load(), 2);

  // The local shared_ptr keeps the counter alive after the facade lets go of it, so its count can
  // still be read.
  set_subscriber(nullptr);
  NEBU_LOG_ERROR("other", "no subscriber");
  EXPECT_EQ(counter->count.load(), 2);
}

}  // namespace
}  // namespace nebu::logging
