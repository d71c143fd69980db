// The top panel's row: logo, title and subtitle on the left; the version and
// the theme button at the right end.
#include <algorithm>

#include <imgui.h>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/panels/draw.hpp"
#include "app/panels/header_model.hpp"
#include "app/panels/sections.hpp"
#include "product/product.hpp"

namespace nebu::app {

void show_header(CustomerApp& app, Gui&, const Palette& palette) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float row_right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  Row row;
  float row_h = 0;

  if (app.logo) {
    ImGui::Image(app.logo->id, ImVec2(46, 46));
    row_h = 46;
    same_line_space(8);
  }
  ImGui::BeginGroup();
  {
    ScopedFont font(TextStyle::Title);
    label(kProductName, palette.text, false);
  }
  add_space(4);
  label(kHeaderSubtitle, 12, palette.muted, false);
  ImGui::EndGroup();
  row_h = std::max(row_h, ImGui::GetItemRectSize().y);
  row.set_height(row_h);

  // From the right end: the theme button, 8 points, the version.
  const std::string theme = theme_button_label(app.theme_choice);
  float button_w, button_h;
  {
    ScopedFont font(12);
    button_w = button_width(theme, 96);
    button_h = std::max({28.0f, kMinInteractSize.y, line_height() + style.FramePadding.y * 2});
  }
  const std::string version = version_label();
  const float button_x = row_right - button_w;
  {
    ScopedFont font(11.5f);
    ImGui::SameLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), button_x - style.ItemSpacing.x - 8 - text_width(version)));
    row.centre(line_height());
    label(version, palette.muted, false);
  }
  {
    ScopedFont font(12);
    ImGui::SameLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), button_x));
    row.centre(button_h);
    if (state_button(app.dark, (theme + "##theme").c_str(), ImVec2(96, 28))) {
      // Not saved: the next start begins again with the settings' theme.
      app.theme_choice = next_theme(app.theme_choice);
      app.applied_dark.reset();
    }
    hover_text(kThemeHover);
  }
}

}  // namespace nebu::app
