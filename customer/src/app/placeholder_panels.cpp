// Minimal panel contents that keep the window usable until the real panels
// (app/panels/) take their place: the header title with the theme button,
// the log lines, and the phase with Start and Stop.
#include <imgui.h>

#include <string>
#include <variant>

#include "app/panels.hpp"
#include "fonts/fonts.hpp"

namespace nebu::app {

namespace {

// The pops undo the pushes in reverse order, so nothing leaks into later widgets. font_at picks
// the installed font of the family nearest to `size`, and TextUnformatted draws percent signs
// literally.
void text_in(const Color& c, float size, const std::string& text, FontFamily family = FontFamily::Proportional) {
  ImGui::PushFont(font_at(family, size));
  ImGui::PushStyleColor(ImGuiCol_Text, c.vec4());
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

std::string phase_text(customer::SessionPhase p) {
  switch (p) {
    case customer::SessionPhase::Idle:
      return "Stopped";
    case customer::SessionPhase::Starting:
      return "Starting\u2026";
    case customer::SessionPhase::Running:
      return "Running";
    case customer::SessionPhase::Stopping:
      return "Stopping\u2026";
    case customer::SessionPhase::Failed:
      return "Failed";
  }
  // Reached only by a value outside the listed phases.
  return "";
}

// An alternative that none of the three tests matches, not just an explicit disconnected one,
// reads as "Disconnected".
std::string tunnel_text(const customer::TunnelState& t) {
  using namespace customer::tunnel_state;
  if (std::holds_alternative<Connected>(t)) return "Connected";
  if (std::holds_alternative<Connecting>(t)) return "Connecting\u2026";
  if (auto* r = std::get_if<Retrying>(&t)) return "Retrying \u2014 " + r->code;
  return "Disconnected";
}

}  // namespace

void show_header(CustomerApp& app, Gui&, const Palette& pal) {
  if (app.logo) {
    ImGui::Image(app.logo->id, ImVec2(46, 46));
    ImGui::SameLine(0, 8);
  }
  // The group turns the two title lines into one item, so the SameLine after it starts the button
  // level with the first line.
  ImGui::BeginGroup();
  text_in(pal.text, 22, "TARNO ADB ZOLT");
  text_in(pal.muted, 12, "Remote ADB over a secure tunnel");
  ImGui::EndGroup();
  ImGui::SameLine();
  const char* theme = app.theme_choice == config::Theme::Auto    ? "Theme: Auto"
                      : app.theme_choice == config::Theme::Light ? "Theme: Light"
                                                                 : "Theme: Dark";
  // The button is at least 96 wide and starts 110 before the content edge, which leaves 14 at the
  // right; a longer label eats into that.
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 110);
  ImGui::PushFont(font_at(FontFamily::Proportional, 12));
  if (state_button(app.dark, theme, ImVec2(96, 28))) {
    // Cycles the underlying values 0, 1, 2 and back: 2 gives (2 + 1) % 3 = 0. It relies on Theme
    // having exactly these three values.
    app.theme_choice = static_cast<config::Theme>((static_cast<int>(app.theme_choice) + 1) % 3);
    app.applied_dark.reset();
  }
  ImGui::PopFont();
}

void show_bottom_panel(CustomerApp& app, Gui&, const Palette& pal) {
  text_in(pal.text, 12, "Activity");
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::BeginChild("##log_scroll", ImVec2(0, 0), false);
  ImGui::PushFont(font_at(FontFamily::Monospace, 11.5f));
  for (const auto& e : app.log_tail) {
    ImGui::PushStyleColor(ImGuiCol_Text, pal.muted.vec4());
    ImGui::TextUnformatted((e.time + " " + std::string(logging::level_name(e.level)) + " " + e.message).c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PopFont();
  // Follows new lines only while the view is already at the bottom, so a reader who has scrolled
  // up is not pulled down. It must come after the last line, whose bottom edge it aligns to.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

void show_main_panel(CustomerApp& app, Gui&, bool dark, const customer::SessionStatus& status,
                     const TunnelCounters& counters) {
  const Palette& pal = palette(dark);
  // The 70 is a minimum for the contents; with card_frame's margin of 12 above and below, the card
  // is at least 94 high.
  card_frame(dark).show(
      [&] {
        muted_label(dark, "Session");
        ImGui::Dummy(ImVec2(0, 4));
        status_dot(status.phase == customer::SessionPhase::Running ? pal.green
                   : status.phase == customer::SessionPhase::Failed ? pal.red
                                                                    : pal.amber);
        ImGui::SameLine();
        // Size 18 is not one of kOwnWordsOnlySizes, so a retry code can use any script the loaded
        // faces cover.
        text_in(pal.text, 18, phase_text(status.phase) + " \u00b7 " + tunnel_text(status.tunnel_state));
        text_in(pal.muted, 11.5f, std::string("Technician ") + (counters.peer_online ? "online" : "offline"));
      },
      ImVec2(Frame::kFillWidth, 70));
  // Even an empty item adds one item spacing, so the cards stand two spacings apart.
  ImGui::Dummy(ImVec2(0, 0));
  card_frame(dark).show(
      [&] {
        muted_label(dark, "Customer token");
        text_in(pal.text, 15, status.shareable_token(), FontFamily::Monospace);
      },
      ImVec2(Frame::kFillWidth, 0));
  // Idle and Failed leave only Start enabled; the other phases leave only Stop.
  const bool active = status.phase == customer::SessionPhase::Starting ||
                      status.phase == customer::SessionPhase::Running ||
                      status.phase == customer::SessionPhase::Stopping;
  ImGui::BeginDisabled(active);
  if (state_button(dark, "Start", ImVec2(124, 38))) app.start();
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(!active);
  if (state_button(dark, "Stop", ImVec2(96, 38))) app.stop();
  ImGui::EndDisabled();
  // An error still held in the status is hidden while the session runs.
  if (status.last_error && status.phase != customer::SessionPhase::Running)
    text_in(pal.red, 11.5f, *status.last_error);
  if (app.notice && app.notice->fresh() && app.notice->text != "Token copied") text_in(pal.green, 11.5f, app.notice->text);
}

}  // namespace nebu::app
