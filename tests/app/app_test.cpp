// The window application without a window: creation, the per-frame rules
// (repaint, log tail, theme, token copy) and Start/Stop against a stand-in
// session on a real runtime.
#include "app/app.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/fake_gui.hpp"
#include "config/temp_dir.hpp"
#include "config/token.hpp"
#include "support/log_capture.hpp"

namespace nebu::app {
namespace {

using customer::SessionPhase;
using nebu::testing::LogCapture;
using nebu::testing::read_file;
using nebu::testing::TempDir;
using namespace std::chrono_literals;

// Letters, digits, "_" and "-" need no percent-encoding, so this value appears unchanged in the
// endpoint URLs expected below.
constexpr const char* kToken = "TOKENabcdefgh1234_-xyz";

// A session that records what it was given, runs until it is stopped and
// then reports itself stopped, as the real one does.
struct FakeSessions {
  // Guards configs and running, which the sessions change on the runtime's threads while the test
  // thread waits on them.
  std::mutex m;
  std::condition_variable cv;
  // One entry for each session ever begun; entries are never removed, so the size counts starts
  // while running counts sessions still alive.
  std::vector<customer::SessionConfig> configs;
  int running = 0;

  // The returned coroutine reaches the lock and the counters through the captured this, so this
  // object has to outlive every session made from it.
  SessionRunner runner() {
    return [this](std::shared_ptr<customer::SharedStatus> status, customer::SessionConfig config,
                  customer::StopSignal stop, asio::thread_pool&) -> asio::awaitable<void> {
      {
        // The lock lives in a block of its own so that it is released before the co_await: the
        // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
        // that locked it.
        std::lock_guard lk(m);
        configs.push_back(config);
        ++running;
      }
      cv.notify_all();
      co_await stop.wait();
      // Reported before running goes down, so a test that has seen running == 0 can read the final
      // phase without a further wait.
      status->session_stopped();
      {
        std::lock_guard lk(m);
        --running;
      }
      cv.notify_all();
    };
  }
  // The predicate runs with m held: it may read configs and running, but must not lock m again.
  // After five seconds the predicate's last value is returned, so a session that never comes fails
  // the test instead of hanging it.
  bool wait_for(std::function<bool()> pred) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 5s, pred);
  }
};

// The first relay ends in a slash and the second has a path without one, so both ways of joining
// "/bridge" are covered. relay_url repeats the first entry of relay_urls.
config::Settings test_settings() {
  config::Settings s;
  s.relay_url = "ws://127.0.0.1:9/";
  s.relay_urls = {"ws://127.0.0.1:9/", "wss://relay-b.example/base"};
  s.token = kToken;
  s.token_source = config::TokenSource::PortableFile;
  s.config_path = "/opt/nebu/nebu-bridge.json";
  s.adb_port = 15555;
  s.manage_adb = false;
  return s;
}

class AppTest : public ::testing::Test {
 protected:
  // The capture is installed before the test body runs, so the events logged while the app is
  // created are counted too.
  void SetUp() override { capture_ = LogCapture::install("trace"); }
  void TearDown() override {
    // Dropping the app drops the session's handle, which ends it. Every
    // session spawned (one per "start requested") must have begun and ended
    // before the stand-in it reports to goes.
    app_.reset();
    // Comparing with the number of starts matters: right after start() the session may not have
    // begun, and then running == 0 already holds. With one start and no config recorded yet, 0 ==
    // 1 fails and the wait goes on.
    const std::size_t spawned = capture_->count("start requested");
    EXPECT_TRUE(sessions_.wait_for([&] { return sessions_.configs.size() == spawned && sessions_.running == 0; }));
    LogCapture::uninstall();
  }

  // The fixture keeps ownership; the returned reference is good until TearDown resets app_ or
  // another make() replaces it.
  CustomerApp& make(bool autostart = false, config::Settings settings = test_settings()) {
    AppLaunchData d;
    d.runtime = &runtime_;
    d.marker_file = dir_ / "nebu-bridge-window-1.ok";
    d.window_created = flag_;
    d.settings = std::move(settings);
    d.tools_dir = dir_ / "tools";
    d.logs_dir = dir_ / "logs";
    d.log_buffer = logs_;
    d.autostart = autostart;
    d.run_session = sessions_.runner();
    app_ = CustomerApp::create(gui_, std::move(d));
    return *app_;
  }

  // Members are destroyed in reverse order, so whatever the app refers to, such as the runtime and
  // the shell, is declared before app_.
  TempDir dir_;
  rt::Runtime runtime_{2};
  nebu::testing::FakeGui gui_;
  std::shared_ptr<logging::LogBuffer> logs_ = logging::LogBuffer::create(3000);
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LogCapture> capture_;
  FakeSessions sessions_;
  std::unique_ptr<CustomerApp> app_;
};

TEST_F(AppTest, CreationMarksTheWindowAndBuildsTheFirstStatus) {
  auto& app = make();
  EXPECT_TRUE(flag_->load());
  EXPECT_EQ(read_file(dir_ / "nebu-bridge-window-1.ok"), "window created");
  ASSERT_TRUE(app.logo);
  // The name and size come back through FakeGui::upload_texture, which returns just what the app
  // passed in.
  EXPECT_EQ(app.logo->name, "tovel-logo");
  EXPECT_EQ(app.logo->width, 512);
  EXPECT_EQ(app.logo->height, 512);
  EXPECT_NE(app.ui_font, "");

  auto s = app.shared_status->snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Idle);
  EXPECT_EQ(s.adb_state, customer::AdbState::unknown);
  EXPECT_TRUE(std::holds_alternative<customer::tunnel_state::Disconnected>(s.tunnel_state));
  EXPECT_EQ(s.relay_url, "ws://127.0.0.1:9/");
  EXPECT_EQ(s.token, kToken);
  EXPECT_EQ(s.token_source_text, "nebu-bridge.json (" + config::mask_token(kToken) + ")");
  EXPECT_EQ(s.config_path, "/opt/nebu/nebu-bridge.json");
  EXPECT_EQ(s.log_path, (dir_ / "logs" / "nebu-bridge.log").string());
  EXPECT_FALSE(s.started);
  EXPECT_FALSE(s.active_relay);
  EXPECT_TRUE(s.devices.empty());

  auto started = capture_->with_message("customer app started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].target, "nebu_bridge_customer::app");
  // The log must carry the masked token, the same form that the status shows after the file name.
  EXPECT_EQ(started[0].get("token"), config::mask_token(kToken));  // display form: unquoted
  EXPECT_EQ(started[0].get("relay"), "ws://127.0.0.1:9/");
  EXPECT_EQ(started[0].get("font"), app.ui_font);

  // The status' repaint callback is the shell's.
  app.shared_status->notify();
  // Exactly 1 shows two things: creation itself fired no repaint through the callback, and one
  // notify fires it once.
  EXPECT_EQ(gui_.callback_calls->load(), 1);
}

// The marker's folder does not exist, so the write fails. No runtime or session runner is given
// either: creation without autostart has to work without them.
TEST_F(AppTest, AMarkerThatCannotBeWrittenStillSetsTheFlag) {
  AppLaunchData d;
  d.marker_file = dir_ / "missing-folder" / "marker.ok";
  d.window_created = flag_;
  d.settings = test_settings();
  d.log_buffer = logs_;
  auto app = CustomerApp::create(gui_, std::move(d));
  EXPECT_TRUE(flag_->load());
}

TEST_F(AppTest, EveryFrameAsksForARepaintAndTheTokenIsCopiedOnce) {
  auto& app = make();
  // A relay position from an earlier connection must not reach the clipboard.
  app.shared_status->update([](customer::SessionStatus& s) { s.active_relay = 1; });
  for (int i = 0; i < 3; ++i) gui_.frame(app);
  // One delayed request per frame, three for three frames, keeps an idle window redrawing about
  // four times a second. The clipboard has a single entry because only the first of these frames
  // copies.
  EXPECT_EQ(gui_.repaint_delays, (std::vector<std::chrono::milliseconds>(3, 250ms)));
  EXPECT_EQ(gui_.clipboard, (std::vector<std::string>{kToken}));
  EXPECT_TRUE(app.token_copied_once());
  ASSERT_TRUE(app.notice);
  EXPECT_EQ(app.notice->text, "Token copied");
  EXPECT_TRUE(app.notice->fresh());
}

TEST_F(AppTest, ThreePanelsShareTheWindowAndTheBottomOneIsDragged) {
  auto& app = make();
  gui_.frame(app);
  gui_.frame(app);  // the top panel learns its height in the first frame
  // The panels are found by their ImGui names, so renaming one in the window code makes the lookup
  // return null and stops the test here.
  auto* top = ImGui::FindWindowByName("##top_panel");
  auto* bottom = ImGui::FindWindowByName("##bottom_panel");
  auto* central = ImGui::FindWindowByName("##central_panel");
  ASSERT_TRUE(top && bottom && central);
  EXPECT_EQ(top->Pos.y, 0);
  EXPECT_EQ(top->Size.x, 1000);
  EXPECT_GT(top->Size.y, 24);  // its contents and 12 + 12 of margin
  EXPECT_EQ(top->WindowPadding.x, 16);
  EXPECT_EQ(top->WindowPadding.y, 12);
  // FakeGui's display is 1000 by 760. The bottom panel starts 150 high, so its top edge is at 610,
  // and the central panel gets what the other two leave.
  EXPECT_EQ(bottom->Pos.y, 760 - 150);
  EXPECT_EQ(bottom->Size.y, 150);
  EXPECT_EQ(bottom->WindowPadding.x, 16);
  EXPECT_EQ(bottom->WindowPadding.y, 10);
  EXPECT_EQ(central->Pos.y, top->Size.y);
  EXPECT_EQ(central->Size.y, 760 - 150 - top->Size.y);
  EXPECT_EQ(central->WindowPadding.x, 16);
  EXPECT_EQ(central->WindowPadding.y, 16);

  // Dragging the bottom panel's top edge: up grows it, down stops at 110.
  ImGuiIO& io = ImGui::GetIO();
  // ImGui reads the mouse state once per NewFrame, so hovering, pressing, moving and releasing
  // each get their own frame. Merging two of them could lose the grab or the movement.
  auto drag = [&](float from_y, float to_y) {
    io.MousePos = ImVec2(500, from_y);
    gui_.frame(app);
    io.MouseDown[0] = true;
    gui_.frame(app);
    io.MousePos = ImVec2(500, to_y);
    gui_.frame(app);
    io.MouseDown[0] = false;
    gui_.frame(app);
  };
  // Up by 50 gives 150 + 50 = 200 and puts the edge at 560, where the next drag must begin. Down
  // by 180 would leave 20, which is held at the minimum of 110.
  drag(610, 560);
  EXPECT_FLOAT_EQ(app.bottom_height, 200);
  drag(560, 740);
  EXPECT_FLOAT_EQ(app.bottom_height, 110);
}

TEST_F(AppTest, AtTheDefaultSizeTheIdleMainPanelFitsItsArea) {
  // Idle with no phone: the most the main panel shows before a session.
  auto& app = make();
  // ImGui derives a window's scroll range from the contents measured in the frame before, so
  // several frames are run until the layout has settled.
  for (int i = 0; i < 3; ++i) gui_.frame(app);
  ImGuiWindow* scroll = nullptr;
  // ImGui builds a child window's name from its parent's name and an id, so the scroll area is
  // searched for by part of its name.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string_view(w->Name).find("##main_scroll") != std::string_view::npos) scroll = w;
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->ScrollMax.y, 0) << "contents " << scroll->ContentSize.y << " high in "
                                    << scroll->InnerRect.GetHeight();
  EXPECT_EQ(ImGui::FindWindowByName("##central_panel")->ScrollMax.y, 0);
}

TEST(Notice, FreshForJustUnderTwoSeconds) {
  const auto t0 = MonoClock::now();
  const Notice n{"Token copied", t0};
  EXPECT_TRUE(n.fresh(t0));
  EXPECT_TRUE(n.fresh(t0 + 1999ms));
  EXPECT_TRUE(n.fresh(t0 + 2000ms - 1ns));
  EXPECT_FALSE(n.fresh(t0 + 2000ms));
  // The elapsed time is -5 s here, which is below the limit and so counts as fresh; an unsigned
  // difference would wrap and fail.
  EXPECT_TRUE(n.fresh(t0 - 5s));  // a clock that reads earlier
}

TEST_F(AppTest, LogTailTakesNewEntriesAndKeepsTheNewestThousand) {
  auto& app = make();
  gui_.frame(app);
  // The first frame has taken in whatever the buffer held, so these values are the baseline:
  // frames without new entries must neither repeat nor drop anything.
  const auto seq0 = app.last_log_seq();
  const auto tail0 = app.log_tail.size();
  gui_.frame(app);
  gui_.frame(app);
  EXPECT_EQ(app.last_log_seq(), seq0);
  EXPECT_EQ(app.log_tail.size(), tail0);

  for (int i = 0; i < 1500; ++i) logs_->push(logging::LogLevel::Info, "t", "line " + std::to_string(i));
  gui_.frame(app);
  ASSERT_EQ(app.log_tail.size(), 1000u);
  EXPECT_EQ(app.log_tail.back().message, "line 1499");
  EXPECT_EQ(app.log_tail.front().message, "line 500");
  EXPECT_EQ(app.last_log_seq(), app.log_tail.back().seq);
  // Strictly rising numbers show that no entry was taken twice and that the order was kept.
  for (std::size_t i = 1; i < app.log_tail.size(); ++i) EXPECT_LT(app.log_tail[i - 1].seq, app.log_tail[i].seq);
}

TEST_F(AppTest, ThemeFollowsTheChoiceAndTheSystem) {
  // Auto is dark only when the system says so; an unknown system theme counts as light. An
  // explicit choice wins over the system in both directions.
  EXPECT_FALSE(dark_for(config::Theme::Auto, SystemTheme::Unknown));
  EXPECT_FALSE(dark_for(config::Theme::Auto, SystemTheme::Light));
  EXPECT_TRUE(dark_for(config::Theme::Auto, SystemTheme::Dark));
  EXPECT_FALSE(dark_for(config::Theme::Light, SystemTheme::Dark));
  EXPECT_TRUE(dark_for(config::Theme::Dark, SystemTheme::Light));

  auto& app = make();
  // Reads the colour from ImGui's live style, so the checks cover what was really applied and not
  // just the value noted in applied_dark.
  auto bg = [] { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]); };
  gui_.frame(app);  // auto, system theme unknown: light
  // applied_dark is an optional: an empty one does not equal false, so this also fails if no style
  // was applied at all.
  EXPECT_EQ(app.applied_dark, false);
  EXPECT_EQ(bg(), palette(false).background.u32());

  gui_.theme = SystemTheme::Dark;
  gui_.frame(app);
  EXPECT_EQ(app.applied_dark, true);
  EXPECT_EQ(bg(), palette(true).background.u32());

  // What the theme button does: a new choice and the style applied again.
  app.theme_choice = config::Theme::Light;
  app.applied_dark.reset();
  // The system theme is still Dark, so a light result can only come from the explicit choice.
  gui_.frame(app);
  EXPECT_EQ(app.applied_dark, false);
  EXPECT_EQ(bg(), palette(false).background.u32());
}

TEST(Endpoints, EachRelayWithBridgeAndTheEncodedToken) {
  auto s = test_settings();
  EXPECT_EQ(relay_endpoint_urls(s),
            (std::vector<std::string>{"ws://127.0.0.1:9/bridge?token=TOKENabcdefgh1234_-xyz",
                                      "wss://relay-b.example/base/bridge?token=TOKENabcdefgh1234_-xyz"}));
  // All trailing slashes go before "/bridge" is added. In the token the space becomes %20 and the
  // slash %2F, while "~" is an unreserved character and stays.
  s.relay_urls = {"wss://r.example//"};
  s.token = "a b/c~d";
  EXPECT_EQ(relay_endpoint_urls(s), (std::vector<std::string>{"wss://r.example/bridge?token=a%20b%2Fc~d"}));

  auto c = session_config_for(test_settings(), "/tools");
  EXPECT_EQ(c.tools_dir, "/tools");
  EXPECT_EQ(c.tunnel.relay_urls.size(), 2u);
  EXPECT_FALSE(c.tunnel.extra_ca);
  // Both sides read the environment, so the check holds whatever dial timeouts are set where the
  // tests run.
  EXPECT_EQ(c.tunnel.timeouts, net::DialTimeouts::from_env());
  EXPECT_EQ(c.tunnel.adb_port, 15555);
  EXPECT_EQ(c.adb_port, 15555);
  EXPECT_FALSE(c.manage_adb);
}

// A relay URL that carries a secret in its query is logged masked, at the
// start of the app and at Start alike; the token itself is in no event.
TEST_F(AppTest, ARelayUrlWithASecretIsLoggedMasked) {
  auto settings = test_settings();
  // Two secret parameters surround a harmless one: region=eu must come through readable, which
  // shows that values are masked one by one and not the whole query.
  settings.relay_url = std::string("wss://relay.example/base?token=") + kToken + "&region=eu&api_key=k3y";
  settings.relay_urls = {settings.relay_url};
  auto& app = make(false, settings);
  app.start();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.configs.size() == 1; }));
  for (const char* message : {"customer app started", "start requested"}) {
    SCOPED_TRACE(message);
    auto events = capture_->with_message(message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].get("relay"), "wss://relay.example/base?token=***&region=eu&api_key=***");
  }
  for (const auto& e : capture_->events())
    for (const auto& [name, value] : e.fields) {
      // The whole token is searched for, so the masked form in the start event's token field
      // passes.
      EXPECT_EQ(value.find(kToken), std::string::npos) << e.message << " " << name << "=" << value;
      EXPECT_EQ(value.find("k3y"), std::string::npos) << e.message << " " << name << "=" << value;
    }
}

TEST_F(AppTest, AutostartStartsBeforeTheFirstSnapshot) {
  auto& app = make(/*autostart=*/true);
  gui_.frame(app);
  // Starting in the very first snapshot means update() started the session before it copied the
  // status; the other order would show Idle for one frame.
  EXPECT_EQ(app.snapshot.phase, SessionPhase::Starting);
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.configs.size() == 1; }));
  EXPECT_EQ(sessions_.configs[0].tunnel.relay_urls, relay_endpoint_urls(test_settings()));
  gui_.frame(app);
  EXPECT_EQ(sessions_.configs.size(), 1u);  // once only
}

TEST_F(AppTest, StartOnlyFromIdleOrFailed) {
  auto& app = make();
  // Taken before start() as a lower bound for the recorded start time.
  const auto before = MonoClock::now();
  app.start();
  auto s = app.shared_status->snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Starting);
  EXPECT_EQ(s.tunnel_state, customer::TunnelState(customer::tunnel_state::Connecting{1}));
  ASSERT_TRUE(s.started);
  EXPECT_GE(*s.started, before);
  ASSERT_EQ(capture_->count("start requested"), 1u);
  EXPECT_EQ(capture_->with_message("start requested")[0].get("relay"), "ws://127.0.0.1:9/");

  // Pressed again while Starting: nothing, not even a log line.
  app.start();
  EXPECT_EQ(capture_->count("start requested"), 1u);
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.configs.size() == 1; }));

  // The session failed (and so ended): Start again clears the error and
  // the phones.
  app.stop();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 0; }));
  // A phone and a message are planted to tell apart what a new start clears from what it leaves:
  // the phones and the error go, adb_message stays.
  app.shared_status->update([](customer::SessionStatus& st) {
    st.devices.push_back(customer::AdbDevice{"R58", "device", "Pixel", "", "", "1"});
    st.adb_message = "kept";
  });
  app.shared_status->session_failed("E-TUNNEL: boom");
  app.start();
  s = app.shared_status->snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Starting);
  EXPECT_FALSE(s.last_error);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_EQ(s.adb_message, "kept");
  EXPECT_EQ(capture_->count("start requested"), 2u);
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.configs.size() == 2 && sessions_.running == 1; }));
}

TEST_F(AppTest, ANewStartDropsTheOldHandleWhichEndsItsSession) {
  auto& app = make();
  app.start();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 1; }));
  // As if the session had failed without ending yet: its signal goes with
  // the replaced handle, without a stop being sent.
  app.shared_status->update([](customer::SessionStatus& st) { st.phase = SessionPhase::Failed; });
  app.start();
  // The second session's beginning is awaited first, because running == 1 is already true while
  // only the old one runs. After that, a count of 1 means the old session has ended.
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.configs.size() == 2; }));
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 1; }));
}

TEST_F(AppTest, StopSignalsTheSessionAndMovesToStopping) {
  auto& app = make();
  app.stop();  // Idle: no change, still logged
  EXPECT_EQ(app.shared_status->snapshot().phase, SessionPhase::Idle);
  EXPECT_EQ(capture_->count("stop requested"), 1u);

  app.start();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 1; }));
  app.shared_status->update([](customer::SessionStatus& st) { st.phase = SessionPhase::Running; });
  // The stand-in reports Idle as soon as it sees the stop: Stopping is
  // written before the signal, so Idle always comes last.
  app.stop();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 0; }));
  EXPECT_EQ(app.shared_status->snapshot().phase, SessionPhase::Idle);
  EXPECT_EQ(capture_->count("stop requested"), 2u);
  // One session was run and ended; the earlier stop in Idle had none to end and adds no such
  // event.
  EXPECT_EQ(capture_->count("session stopped"), 1u);
}

TEST_F(AppTest, StopMovesABusyPhaseToStoppingAndLeavesIdleAndFailed) {
  auto& app = make();
  // Each pair is the phase before stop() and the one expected after it. No session is started, so
  // the phase seen afterwards is stop()'s own work.
  const std::pair<SessionPhase, SessionPhase> cases[] = {
      {SessionPhase::Idle, SessionPhase::Idle},         {SessionPhase::Failed, SessionPhase::Failed},
      {SessionPhase::Starting, SessionPhase::Stopping}, {SessionPhase::Running, SessionPhase::Stopping},
      {SessionPhase::Stopping, SessionPhase::Stopping},
  };
  for (auto [from, to] : cases) {
    // The init-capture copies the structured binding into a variable of the lambda's own; C++17
    // does not allow capturing the binding directly.
    app.shared_status->update([from = from](customer::SessionStatus& st) { st.phase = from; });
    app.stop();
    EXPECT_EQ(app.shared_status->snapshot().phase, to) << customer::phase_name(from);
  }
}

TEST_F(AppTest, ABrokenStatusLockSkipsTheWritesButStillRepaints) {
  auto& app = make();
  app.shared_status->break_status_lock();
  // Counted after the lock is broken, so only the repaints caused by start() and stop() are
  // measured.
  const int calls = gui_.callback_calls->load();
  app.start();
  EXPECT_EQ(app.shared_status->snapshot().phase, SessionPhase::Idle);
  EXPECT_EQ(gui_.callback_calls->load(), calls + 1);
  app.stop();
  // A lower bound, unlike the exact count after start(): the session ends on another thread and
  // may ask for a repaint of its own by now.
  EXPECT_GE(gui_.callback_calls->load(), calls + 2);
  EXPECT_EQ(capture_->count("start requested"), 1u);
  EXPECT_EQ(capture_->count("stop requested"), 1u);
}

TEST_F(AppTest, OnExitStopsTheSessionQuietly) {
  auto& app = make();
  app.start();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 1; }));
  app.on_exit();
  ASSERT_TRUE(sessions_.wait_for([&] { return sessions_.running == 0; }));
  // Leaving ends the session just as stop() does, but without that method's log line.
  EXPECT_EQ(capture_->count("stop requested"), 0u);
}

}  // namespace
}  // namespace nebu::app
