// The central panel: status cards, token card, Start/Stop row, notice, last
// error, then the help section. Every word and colour comes from
// main_panel_model; this file only places them.
#include <algorithm>

#include <imgui.h>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/panels/draw.hpp"
#include "app/panels/main_panel_model.hpp"
#include "app/panels/sections.hpp"
#include "app/panels/text_fit.hpp"

namespace nebu::app {

namespace {

// The fresh notice's text, if any.
std::optional<std::string_view> fresh_notice(const CustomerApp& app, MonoTime now) {
  // An expired notice counts as none, so callers need no age check of their own. The view points
  // into the notice's text and must be used before that notice is replaced.
  if (!app.notice || !app.notice->fresh(now)) return std::nullopt;
  return std::string_view(app.notice->text);
}

}  // namespace

void show_phone_card(bool dark, const SessionStatus& status) {
  const Palette& p = palette(dark);
  auto view = phone_card(status);
  muted_label(dark, "Phone");
  add_space(4);
  label(view.title, 18, p.text);
  add_space(4);
  status_dot(tone_colour(p, view.dot));
  ImGui::SameLine();
  label(view.sub_line, 12, p.muted);
}

void show_relay_card(bool dark, const SessionStatus& status, const TunnelCounters& counters) {
  const Palette& p = palette(dark);
  auto now = MonoClock::now();
  auto view = relay_card(status, TrafficView{counters.bytes_up, counters.bytes_down, counters.peer_online}, now);
  muted_label(dark, "Relay");
  add_space(4);
  label(view.title, 18, p.text);
  if (view.hint) {
    add_space(2);
    label(*view.hint, 11, p.amber);
  }
  add_space(4);
  status_dot(tone_colour(p, view.dot));
  ImGui::SameLine();
  {
    // The font is pushed first so that the URL is measured as it will be drawn. The room is read
    // after SameLine, so the dot's width is already taken off.
    ScopedFont font(12);
    float room = ImGui::GetContentRegionAvail().x;
    label(fit_with_ellipsis(view.relay_url, room, text_width), p.muted, false);
  }
  add_space(4);
  label(view.traffic, 11.5f, p.muted);
}

void show_status_cards(bool dark, const SessionStatus& status, const TunnelCounters& counters) {
  const Frame frame = card_frame(dark);
  const ImVec2 min_inner(Frame::kFillWidth, 70);
  two_columns(
      [&] {
        frame.show([&] { show_phone_card(dark, status); }, min_inner);
        // ImGui itself leaves ItemSpacing.y below the card, so the dummy adds just the rest of 8:
        // with a spacing of 3 it is 5 high.
        ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
      },
      [&] { frame.show([&] { show_relay_card(dark, status, counters); }, min_inner); });
}

void show_token_card(CustomerApp& app, Gui& gui, bool dark, const SessionStatus& status) {
  const Palette& p = palette(dark);
  auto notice = fresh_notice(app, MonoClock::now());
  // An empty optional compares unequal to the text, so the button reads "Copied" just while that
  // notice is fresh, and goes back once it expires or another notice replaces it.
  auto view = token_card(status, notice == kTokenCopiedNotice, app.token_copied_once());

  const ImVec2 button_min(112, 32);
  float button_w, button_h;
  {
    // Measured before anything is drawn, because the token on the left must know where to wrap.
    // The font has to match the one used for drawing the button below.
    ScopedFont font(13);
    button_w = button_width(view.button_label, button_min.x);
    button_h = std::max({button_min.y, kMinInteractSize.y, line_height() + ImGui::GetStyle().FramePadding.y * 2});
  }
  const float row_left = ImGui::GetCursorPosX();
  const float row_right = row_left + ImGui::GetContentRegionAvail().x;

  {
    Row row;
    // Left: the label and the token, wrapping short of the button.
    ImGui::BeginGroup();
    // With 400 of room, a button 112 wide and a spacing of 8, the text wraps 280 right of the
    // row's start. The max keeps the wrap position right of that start in a very narrow window.
    ImGui::PushTextWrapPos(std::max(row_left + 1, row_right - button_w - ImGui::GetStyle().ItemSpacing.x));
    muted_label(dark, "Customer token");
    add_space(4);
    {
      ScopedFont font(TextStyle::Token);
      label(view.token_text, p.text);
    }
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // GetItemRectSize describes the last item, here the group, so this must come straight after
    // EndGroup. A wrapped token can make the group taller than the button, so the height is known
    // only now.
    row.set_height(std::max(ImGui::GetItemRectSize().y, button_h));

    // The button at the right end, centred on the left column.
    ImGui::SameLine();
    ScopedFont font(13);
    ImGui::SetCursorPosX(row_right - button_w);
    row.centre(button_h);
    // ImGui needs a terminated string, which a string_view does not promise. It draws only the
    // part before "##".
    std::string button_label(view.button_label);
    button_label += "##copy_token";
    if (state_button(dark, button_label.c_str(), button_min)) {
      gui.copy_text(view.token_text);
      // The view is already built, so the button's label changes in the next frame.
      app.set_notice(std::string(kTokenCopiedNotice));
    }
  }

  add_space(8);
  label(view.caption, 11.5f, p.muted);
}

void show_start_stop_row(CustomerApp& app, bool dark, const SessionStatus& status) {
  const Palette& p = palette(dark);
  auto view = start_stop_row(status, MonoClock::now());
  const float row_right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  const float row_h = 38;
  Row row(row_h);

  {
    // Start keeps its own colours when disabled instead of ImGui's fading.
    ScopedFont font(14);
    const Color fill = view.start_enabled ? p.accent : p.raised;
    const Color text = view.start_enabled ? p.accent_text : p.muted;
    const Color stroke = view.start_enabled ? p.accent : p.border;
    ImGui::PushStyleColor(ImGuiCol_Button, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill.vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, text.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, stroke.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
    // Has to be pushed before BeginDisabled, which applies the alpha in force at that moment.
    ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
    ImGui::BeginDisabled(!view.start_enabled);
    if (ImGui::Button("Start", ImVec2(button_width("Start", 124), row_h))) app.start();
    ImGui::EndDisabled();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(5);
  }

  ImGui::SameLine();
  {
    ScopedFont font(14);
    ImGui::BeginDisabled(!view.stop_enabled);
    if (state_button(dark, "Stop", ImVec2(96, row_h))) app.stop();
    ImGui::EndDisabled();
  }

  same_line_space(16);
  {
    ScopedFont font(12);
    row.centre(line_height());
    label(view.phase_label, p.muted, false);
  }

  if (view.adb) {
    ScopedFont font(11.5f);
    ImGui::SameLine();
    // Right-aligned, but never over the phase label: with the row ending at 600 and a text 80 wide
    // it starts at 520, or at the cursor if that is already further right.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), row_right - text_width(view.adb->text)));
    row.centre(line_height());
    label(view.adb->text, tone_colour(p, view.adb->tone), false);
  }
}

void show_main_panel(CustomerApp& app, Gui& gui, bool dark, const SessionStatus& status,
                     const TunnelCounters& counters) {
  const Palette& p = palette(dark);
  show_status_cards(dark, status, counters);
  add_space(8);
  card_frame(dark).show([&] { show_token_card(app, gui, dark, status); }, ImVec2(Frame::kFillWidth, 0));
  add_space(8);
  show_start_stop_row(app, dark, status);

  // Read again after the rows above, so a notice set by a click there is seen in this frame. The
  // repair row is drawn later, so its notices appear one frame on.
  if (auto notice = notice_label(fresh_notice(app, MonoClock::now()))) {
    add_space(4);
    label(*notice, 11.5f, p.green);
  }
  if (auto error = last_error_label(status)) {
    add_space(4);
    label(*error, 11.5f, p.red);
  }
  add_space(8);
  show_help_section(app, dark, status);
  // Room below the last text of the scroll area, as in the log area.
  ImGui::Dummy(ImVec2(0, 0));
}

}  // namespace nebu::app
