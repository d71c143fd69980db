// The bottom panel: the "Activity" row with Copy log and Diagnostics, and
// the newest log lines, coloured by level, in a scroll area that follows new
// lines while it is scrolled to the end.
#include <algorithm>

#include <imgui.h>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/panels/draw.hpp"
#include "app/panels/sections.hpp"
#include "app/panels/support_report.hpp"

namespace nebu::app {

void show_activity_panel(CustomerApp& app, Gui& gui, const Palette& p) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float row_right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;

  ScopedFont font(11.5f);
  const float row_h = std::max(kMinInteractSize.y, line_height() + style.FramePadding.y * 2);
  Row row(row_h);
  const float diagnostics_w = button_width("Diagnostics", 0);
  const float copy_w = button_width("Copy log", 0);
  const std::string count = line_count_text(app.log_tail.size());
  float count_w;
  {
    ScopedFont count_font(11);
    count_w = text_width(count);
  }
  // From the right end: Diagnostics, Copy log, the line count.
  const float diagnostics_x = row_right - diagnostics_w;
  const float copy_x = diagnostics_x - style.ItemSpacing.x - copy_w;
  const float count_x = copy_x - style.ItemSpacing.x - count_w;

  {
    ScopedFont heading(12);
    row.centre(line_height());
    label("Activity", p.text, false);
  }
  {
    ScopedFont count_font(11);
    ImGui::SameLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), count_x));
    row.centre(line_height());
    label(count, p.muted, false);
  }
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), copy_x));
  row.centre(row_h);
  if (state_button(app.dark, "Copy log")) {
    gui.copy_text(copy_log_text(app.log_tail));
    app.set_notice("Log copied");
  }
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), diagnostics_x));
  row.centre(row_h);
  if (state_button(app.dark, "Diagnostics")) {
    gui.copy_text(build_support_report(app.log_tail, app.shared_status->snapshot()));
    app.set_notice("Diagnostics copied");
  }
  hover_text("Copy a support report (no token)");
}

void show_log_tail(std::span<const logging::LogEntry> log_tail, const Palette& p) {
  ScopedFont font(11.5f, FontFamily::Monospace);
  for (const auto& entry : drawn_log_tail(log_tail)) {
    auto line = log_tail_line(entry);
    label(line.text, tone_colour(p, line.tone));
  }
}

void show_bottom_panel(CustomerApp& app, Gui& gui, const Palette& p) {
  show_activity_panel(app, gui, p);
  add_space(4);
  ImGui::BeginChild("log_tail", ImVec2(0, 0), false);
  show_log_tail(app.log_tail, p);
  // Room below the last line: its descenders reach a little past its line
  // height and would be cut at the area's lower edge.
  ImGui::Dummy(ImVec2(0, 0));
  // Follow new lines while the view is at the end; a view scrolled up stays.
  if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
}

}  // namespace nebu::app
