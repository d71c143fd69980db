// The whole subscriber set-up: the filter from the environment, the capture
// into the store, and SDL's log output forwarded into it.
#include <gtest/gtest.h>

#include <SDL_log.h>

#include "helpers.hpp"
#include "logging/capture.hpp"
#include "logging/log_buffer.hpp"
#include "logging/sdl_forward.hpp"
#include "logging/setup.hpp"

namespace nebu::logging {
namespace {

using test::FacadeTest;
using test::ScopedEnv;
using test::ScratchDir;

// SDL's log output function and priorities are global to the process, so each test has to put them
// back or the next one would start with the forwarder still in place.
class SetupTest : public FacadeTest {
 protected:
  void TearDown() override {
    // Overriding TearDown hides the base version, so it has to be called here to remove the
    // subscriber and reset the filter.
    FacadeTest::TearDown();
    SDL_LogSetOutputFunction(default_output_, default_userdata_);
    SDL_LogResetPriorities();
  }
  // Runs before the test body and so saves the output function that was set before
  // install_subscriber() replaces it.
  void SetUp() override { SDL_LogGetOutputFunction(&default_output_, &default_userdata_); }

 private:
  SDL_LogOutputFunction default_output_ = nullptr;
  void* default_userdata_ = nullptr;
};

TEST_F(SetupTest, SdlRecordsArriveAsForwardedEvents) {
  // Has to be set before install_subscriber(), which reads the filter from it. Trace also opens
  // SDL's own priorities, so the verbose record below gets through.
  ScopedEnv env(kFilterEnvVar, "trace,sdl::render=off");
  auto buffer = LogBuffer::create(64);
  install_subscriber(buffer);

  SDL_Log("hello %d", 5);
  SDL_LogMessage(SDL_LOG_CATEGORY_VIDEO, SDL_LOG_PRIORITY_WARN, "no \"display\"");
  SDL_LogCritical(SDL_LOG_CATEGORY_SYSTEM, "gone");
  SDL_LogVerbose(SDL_LOG_CATEGORY_INPUT, "chatty");  // SDL's own default holds this back
  // The filter sees the category as target sdl::render and drops the record, although forwarded
  // entries are stored under the target "log".
  SDL_LogError(SDL_LOG_CATEGORY_RENDER, "filtered by its category");
  // SDL_LOG_CATEGORY_CUSTOM is 19 in SDL2, so this is category 21. It has no name, and the target
  // shows the number: sdl::21.
  SDL_LogMessage(SDL_LOG_CATEGORY_CUSTOM + 2, SDL_LOG_PRIORITY_DEBUG, "custom");

  struct Want {
    LogLevel level;
    const char* message;
  };
  // Critical arrives as Error and verbose as Trace. SDL's text is the message and stays unquoted,
  // while the category is a text field and is quoted.
  const Want want[] = {
      {LogLevel::Info, "hello 5 log.target=\"sdl::application\""},
      {LogLevel::Warn, "no \"display\" log.target=\"sdl::video\""},
      {LogLevel::Error, "gone log.target=\"sdl::system\""},
      {LogLevel::Trace, "chatty log.target=\"sdl::input\""},
      {LogLevel::Debug, "custom log.target=\"sdl::21\""},
  };
  auto entries = buffer->since(0);
  // Six records went in and the render one is missing. Stopping on a wrong count also keeps the
  // index below within want.
  ASSERT_EQ(entries.size(), std::size(want));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].target, "log");
    EXPECT_EQ(entries[i].level, want[i].level);
    EXPECT_EQ(entries[i].message, want[i].message);
  }
}

TEST_F(SetupTest, SdlPrioritiesFollowTheFilter) {
  ScopedEnv env(kFilterEnvVar, std::nullopt);
  install_subscriber(LogBuffer::create(64));
  // The default filter's most verbose level is Info, and SDL's priorities are set to match it,
  // also for video, which SDL itself keeps at a stricter level.
  EXPECT_EQ(SDL_LogGetPriority(SDL_LOG_CATEGORY_VIDEO), SDL_LOG_PRIORITY_INFO);
  EXPECT_EQ(SDL_LogGetPriority(SDL_LOG_CATEGORY_APPLICATION), SDL_LOG_PRIORITY_INFO);
}

TEST_F(SetupTest, FilterComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool debug_passes;
  };
  const Case cases[] = {{std::nullopt, false}, {"debug", true}, {"debug,nonsense", false}, {"debug\xFF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? *c.value : "<unset>");
    ScopedEnv env(kFilterEnvVar, c.value);
    // The subscriber of the previous row has to go first, because install_subscriber() returns
    // false and leaves the old one when one is set.
    set_subscriber(nullptr);
    auto buffer = LogBuffer::create(64);
    ASSERT_TRUE(install_subscriber(buffer));
    NEBU_LOG_DEBUG("nebu_bridge_core::mux", "debug event");
    NEBU_LOG_INFO("nebu_bridge_customer_core::session", "info event", field("port", 5037));
    auto entries = buffer->since(0);
    // The Info event passes in every row and comes last, so back() is that event whether or not
    // the Debug one was let through.
    ASSERT_EQ(entries.size(), c.debug_passes ? 2u : 1u);
    EXPECT_EQ(entries.back().message, "info event port=5037");
    EXPECT_EQ(entries.back().target, "session");
  }
}

TEST_F(SetupTest, AnInstalledSubscriberStaysWithItsFilter) {
  ScopedEnv env(kFilterEnvVar, "trace");
  auto first = LogBuffer::create(64);
  // Set by hand and stricter than the variable: if install_subscriber() applied "trace" after all,
  // the Info event below would show up in the first buffer.
  set_filter(*Filter::parse("warn"));
  set_subscriber(std::make_shared<CaptureLayer>(first));
  auto second = LogBuffer::create(64);
  EXPECT_FALSE(install_subscriber(second));
  NEBU_LOG_INFO("nebu_bridge_core::mux", "below the kept filter");
  NEBU_LOG_WARN("nebu_bridge_core::mux", "kept");
  // SDL's output is forwarded even though no new subscriber was installed; the record goes to the
  // one already there.
  SDL_LogWarn(SDL_LOG_CATEGORY_VIDEO, "forwarded");
  auto entries = first->since(0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "kept");
  EXPECT_EQ(entries[1].message, "forwarded log.target=\"sdl::video\"");
  EXPECT_TRUE(second->since(0).empty());
}

TEST_F(SetupTest, EventsReachTheRingWhenTheLogFolderCannotBeMade) {
  ScratchDir dir;
  std::ofstream(dir.path() / "config") << "a file where the folder should be";
  auto buffer = LogBuffer::create(3000);
  // Opening fails because config is a file, yet the same buffer is then installed and still
  // receives events.
  EXPECT_TRUE(buffer->open_file(dir.path() / "config" / "logs" / "nebu-bridge.log"));
  install_subscriber(buffer);
  NEBU_LOG_WARN("nebu_bridge_core::net", "dial failed", display("error", "connection refused"));
  auto entries = buffer->since(0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "dial failed error=connection refused");
}

}  // namespace
}  // namespace nebu::logging
