// The panels drawn for real in an ImGui context without a window: every
// situation of the help section and of the cards, in both looks, must draw
// frames without tripping ImGui's own checks (unbalanced pushes, missing
// pops, clashing ids abort the process), and the help card's colours must
// blend as the translucent amber.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/fake_gui.hpp"
#include "app/panels/draw.hpp"
#include "app/panels/sections.hpp"
#include "app_fixtures.hpp"
#include "config/temp_dir.hpp"
#include "logging/log.hpp"

namespace nebu::app {
namespace {

using customer::AdbState;
using customer::SessionPhase;
using customer::SessionStatus;
using namespace std::chrono_literals;
namespace ts = customer::tunnel_state;

TEST(HelpCardFrame, TranslucentAmberBlendsAsThePremultipliedBytes) {
  struct Case {
    bool dark;
    Color fill;    // premultiplied
    Color stroke;  // premultiplied
  } cases[] = {
      {true, {0x17, 0x11, 0x08, 0x1a}, {0x5d, 0x42, 0x1e, 0x66}},
      {false, {0x0a, 0x06, 0x00, 0x0f}, {0x43, 0x27, 0x00, 0x66}},
  };
  for (const auto& c : cases) {
    Frame f = help_card_frame(c.dark);
    EXPECT_EQ(premultiplied(f.fill), c.fill) << c.dark;
    EXPECT_EQ(premultiplied(f.stroke), c.stroke) << c.dark;
    EXPECT_EQ(f.stroke_width, 1);
    EXPECT_EQ(f.rounding, 8);
    EXPECT_EQ(f.inner_margin.left, 12);
  }
  EXPECT_EQ(translucent(Color{200, 100, 50, 255}, 0.0f), (Color{0, 0, 0, 0}));
}

TEST(Tones, EveryToneNamesItsPaletteColour) {
  const Palette& p = palette(true);
  EXPECT_EQ(tone_colour(p, Tone::text), p.text);
  EXPECT_EQ(tone_colour(p, Tone::muted), p.muted);
  EXPECT_EQ(tone_colour(p, Tone::accent), p.accent);
  EXPECT_EQ(tone_colour(p, Tone::accent_text), p.accent_text);
  EXPECT_EQ(tone_colour(p, Tone::green), p.green);
  EXPECT_EQ(tone_colour(p, Tone::amber), p.amber);
  EXPECT_EQ(tone_colour(p, Tone::red), p.red);
}

// A session that only waits for its stop.
SessionRunner idle_runner() {
  return [](std::shared_ptr<customer::SharedStatus> status, customer::SessionConfig, customer::StopSignal stop,
            asio::thread_pool&) -> asio::awaitable<void> {
    co_await stop.wait();
    status->session_stopped();
  };
}

class PanelFrames : public ::testing::Test {
 protected:
  CustomerApp& make() {
    AppLaunchData d;
    d.runtime = &runtime_;
    d.marker_file = dir_ / "marker.ok";
    d.window_created = std::make_shared<std::atomic<bool>>(false);
    d.settings.relay_url = "wss://relay.shop.test";
    d.settings.relay_urls = {d.settings.relay_url};
    d.settings.token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
    d.settings.config_path = dir_ / "nebu-bridge.json";
    d.tools_dir = dir_ / "tools";
    d.logs_dir = dir_ / "logs";
    d.log_buffer = logs_;
    d.run_session = idle_runner();
    app_ = CustomerApp::create(gui_, std::move(d));
    return *app_;
  }
  void TearDown() override { app_.reset(); }

  nebu::testing::TempDir dir_;
  rt::Runtime runtime_{2};
  nebu::testing::FakeGui gui_;
  std::shared_ptr<logging::LogBuffer> logs_ = logging::LogBuffer::create(3000);
  std::unique_ptr<CustomerApp> app_;
};

TEST_F(PanelFrames, EverySituationDrawsInBothLooks) {
  CustomerApp& app = make();
  for (int i = 0; i < 30; ++i)
    logs_->push(static_cast<logging::LogLevel>(i % 5), "nebu_bridge_core::mux", "a log line that is long enough to wrap "
                                                                                  "in the bottom panel of the window");
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void(SessionStatus&)>> situations{
      [](SessionStatus&) {},
      [](SessionStatus& s) { s.relay_url = "wss://YOUR-RELAY.example:8443"; },
      [&](SessionStatus& s) {
        s.phase = SessionPhase::Running;
        s.tunnel_state = ts::Retrying{"E-TLS-CERT", "The relay's certificate is not trusted", "d", now + 5s, 3};
        s.adb_state = AdbState::failed;
        s.adb_message = "ADB could not start: port 5037: start-server failed";
        s.last_error = "E-TLS-CERT [tls] certificate verify failed";
      },
      [&](SessionStatus& s) {
        s.phase = SessionPhase::Running;
        s.tunnel_state = ts::Connected{now - 75s};
        s.adb_state = AdbState::running;
        s.devices = {dev("R58N12ABC", "device", "SM G991B"), dev("U1", "unauthorized")};
        s.active_relay = 0;
        s.started = now - 80s;
      },
      [](SessionStatus& s) {
        s.phase = SessionPhase::Failed;
        s.last_error = "cannot write the platform-tools";
        s.relay_url = std::string(400, 'r');  // cut with an ellipsis
      },
      [](SessionStatus& s) {
        s.phase = SessionPhase::Starting;
        s.tunnel_state = ts::Connecting{2};
        s.devices = {dev("O1", "offline")};
      },
  };
  for (auto theme : {config::Theme::Light, config::Theme::Dark}) {
    app.theme_choice = theme;
    app.applied_dark.reset();
    for (const auto& situation : situations) {
      app.shared_status->update([&](SessionStatus& s) {
        s = SessionStatus{};
        s.relay_url = "wss://relay.shop.test";
        s.token = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
        situation(s);
      });
      app.set_notice("Log copied");
      gui_.frame(app);
      gui_.frame(app);
    }
  }
  EXPECT_EQ(app.log_tail.size(), 30u);
}

TEST_F(PanelFrames, DetailsGridDraws) {
  CustomerApp& app = make();
  gui_.build_fonts();
  ImGui::NewFrame();
  // A size of its own: a window that fits its contents is hidden in its
  // first frame.
  ImGui::SetNextWindowSize(ImVec2(900, 400));
  ImGui::Begin("details test");
  SessionStatus s = app.shared_status->snapshot();
  s.adb_message = "external server on 127.0.0.1:5037";
  // A user's folder in Cyrillic, Greek and Han: the system faces hold the
  // first two, no face on the list the last.
  s.config_path = "/home/\u0414\u043c\u0438\u0442\u0440\u0438\u0439 \u03a9\u03bc\u03ad\u03b3\u03b1 "
                  "\u5f20\u4f1f/.config/NebuBridge/nebu-bridge.json";
  show_details(app, s, palette(false));
  ImGui::End();
  ImGui::Render();

  // Each replacement mark drawn is a quad whose first corner lies at the
  // fallback glyph's place in the atlas.
  const ImFontGlyph* fallback = font_at(FontFamily::Proportional, 11.5f)->FallbackGlyph;
  ASSERT_NE(fallback, nullptr);
  int marks = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; i < data->CmdListsCount; ++i)
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) marks += v.uv.x == fallback->U0 && v.uv.y == fallback->V0;
  EXPECT_EQ(marks, 2);
}

}  // namespace
}  // namespace nebu::app
