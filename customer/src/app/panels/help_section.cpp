// The lower half of the main panel: the help card with the repair row, the
// collapsible Details grid and the idle hint (decided in help_cards and
// details).
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/app.hpp"
#include "app/panels.hpp"
#include "app/panels/details.hpp"
#include "app/panels/draw.hpp"
#include "app/panels/help_cards.hpp"
#include "app/panels/sections.hpp"

namespace nebu::app {

Color premultiplied(Color c) {
  auto mul = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * c.a / 255.0)); };
  return Color{mul(c.r), mul(c.g), mul(c.b), c.a};
}

Color translucent(Color c, float factor) {
  // The premultiplied colour scaled channel by channel, alpha included...
  const Color pm = premultiplied(c);
  auto scale = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * static_cast<double>(factor))); };
  const Color scaled{scale(pm.r), scale(pm.g), scale(pm.b), scale(pm.a)};
  if (scaled.a == 0) return Color{0, 0, 0, 0};
  // ...and back to ImGui's straight alpha, rounded so that blending gives
  // those premultiplied bytes again.
  auto straight = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::min(255L, std::lround(v * 255.0 / scaled.a)));
  };
  return Color{straight(scaled.r), straight(scaled.g), straight(scaled.b), scaled.a};
}

Frame help_card_frame(bool dark) {
  const Color amber = palette(dark).amber;
  return Frame{.inner_margin = Margin::same(12),
               .fill = translucent(amber, dark ? 0.10f : 0.06f),
               .stroke_width = 1,
               .stroke = translucent(amber, 0.40f),
               .rounding = 8};
}

void show_help_card(const HelpCard& card, const Palette& p) {
  {
    ScopedFont font(13);
    label(card.title, p.amber);
  }
  add_space(4);
  for (std::size_t i = 0; i < card.steps.size(); ++i) {
    label(fmt::format("{}.", i + 1), 11.5f, p.amber, false);
    ImGui::SameLine();
    // Wrapped lines hang under the first, right of the number.
    label(card.steps[i], 12, p.text);
  }
}

void show_details(const CustomerApp& app, const SessionStatus& status, const Palette& p) {
  ScopedFont font(11.5f);
  // Spacing 16 between the columns and 6 between the rows.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("details", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& row : details_rows(status, app.ui_font)) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      label(row.label, p.muted, false);
      ImGui::TableSetColumnIndex(1);
      label(row.value, p.text);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void show_help_section(CustomerApp& app, bool dark, const SessionStatus& status) {
  const Palette& p = palette(dark);
  if (auto card = choose_help_card(status)) {
    help_card_frame(dark).show([&] { show_help_card(*card, p); }, ImVec2(Frame::kFillWidth, 0));
    if (repair_row_wanted(status)) {
      add_space(4);
      show_fix_row(app, status, p.muted);
    }
    add_space(8);
  }

  add_space(16);
  bool open;
  {
    ScopedFont font(12);
    ImGui::PushStyleColor(ImGuiCol_Text, p.muted.vec4());
    open = ImGui::TreeNodeEx("Details", ImGuiTreeNodeFlags_None);
    ImGui::PopStyleColor();
  }
  if (open) {
    show_details(app, status, p);
    ImGui::TreePop();
  }

  if (idle_hint_wanted(status)) label(kIdleHint, 11, p.muted);
}

}  // namespace nebu::app
