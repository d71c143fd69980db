// The palettes, the style made from them, and the frame and dot helpers'
// geometry, in an ImGui context without a window.
#include "fonts/style.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/fake_gui.hpp"
#include "fonts/fonts.hpp"

namespace nebu::app {
namespace {

// Packs a colour as 0xRRGGBB, so red 244, green 246, blue 249 becomes 0xf4f6f9. Alpha has no place
// in the result, so it is checked here to be fully opaque.
std::uint32_t hex(const Color& c) {
  EXPECT_EQ(c.a, 255);
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
}

TEST(Palette, TheElevenColoursOfEachLook) {
  struct Row {
    const char* name;
    // A pointer to member lets one row read the same field from both the light and the dark
    // palette.
    Color Palette::*field;
    std::uint32_t light, dark;
  };
  const Row rows[] = {
      {"background", &Palette::background, 0xf4f6f9, 0x121418},
      {"panel", &Palette::panel, 0xffffff, 0x1a1d23},
      {"raised", &Palette::raised, 0xeceff4, 0x22262d},
      {"border", &Palette::border, 0xdde2e9, 0x2e333c},
      {"text", &Palette::text, 0x15181e, 0xe7ebf1},
      {"muted", &Palette::muted, 0x5a6270, 0x9ba4b2},
      {"accent", &Palette::accent, 0x1d5cd8, 0x6c9cff},
      {"accent_text", &Palette::accent_text, 0xffffff, 0x0b0e14},
      {"green", &Palette::green, 0x107c4e, 0x4ad28a},
      {"amber", &Palette::amber, 0xa86200, 0xe8a54b},
      {"red", &Palette::red, 0xb3262a, 0xf26d6d},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(hex(palette(false).*r.field), r.light);
    EXPECT_EQ(hex(palette(true).*r.field), r.dark);
  }
  EXPECT_EQ(hex(hovered_fill(false)), 0xe3e8efu);
  EXPECT_EQ(hex(hovered_fill(true)), 0x2a2f38u);
  EXPECT_EQ(hex(pressed_fill(false)), 0xd8dfe9u);
  EXPECT_EQ(hex(pressed_fill(true)), 0x313742u);
}

// ImGui blends straight alpha; premultiplying gives the published values.
std::array<int, 4> premultiplied(const ImVec4& v) {
  // Multiplies by the unrounded alpha and rounds once. Dark accent red 108 at alpha 0.30 gives
  // 32.4, so 32; rounding alpha to 77/255 first would give 32.6 and so 33.
  auto ch = [&](float c) { return static_cast<int>(std::lround(c * v.w * 255.0f)); };
  return {ch(v.x), ch(v.y), ch(v.z), static_cast<int>(std::lround(v.w * 255.0f))};
}

TEST(ApplyStyle, LightToDarkChangesColoursOnly) {
  nebu::testing::FakeGui gui;
  apply_style(gui.imgui(), false);
  // GetStyle returns a reference to the one live style, which the next apply_style call changes.
  // Without a copy here, light and dark would be the same object.
  const ImGuiStyle light = ImGui::GetStyle();
  apply_style(gui.imgui(), true);
  const ImGuiStyle dark = ImGui::GetStyle();

  // The light accent 0x1d5cd8 is (29, 92, 216). At alpha 0.30 this gives 8.7, 27.6 and 64.8, which
  // round to 9, 28 and 65, and alpha itself is 76.5, rounded to 77.
  EXPECT_EQ(premultiplied(light.Colors[ImGuiCol_TextSelectedBg]), (std::array<int, 4>{9, 28, 65, 77}));
  EXPECT_EQ(premultiplied(dark.Colors[ImGuiCol_TextSelectedBg]), (std::array<int, 4>{32, 47, 77, 77}));
  // The separator uses the same accent at alpha 0.55: 29, 92 and 216 become 15.95, 50.6 and 118.8,
  // and alpha becomes 140.
  EXPECT_EQ(premultiplied(light.Colors[ImGuiCol_SeparatorHovered]), (std::array<int, 4>{16, 51, 119, 140}));
  EXPECT_EQ(premultiplied(dark.Colors[ImGuiCol_SeparatorHovered]), (std::array<int, 4>{59, 86, 140, 140}));

  struct Slot {
    ImGuiCol col;
    Color light, dark;
  };
  const Slot slots[] = {
      {ImGuiCol_Text, palette(false).text, palette(true).text},
      {ImGuiCol_WindowBg, palette(false).background, palette(true).background},
      {ImGuiCol_PopupBg, palette(false).panel, palette(true).panel},
      {ImGuiCol_Button, palette(false).raised, palette(true).raised},
      {ImGuiCol_ButtonHovered, hovered_fill(false), hovered_fill(true)},
      {ImGuiCol_ButtonActive, pressed_fill(false), pressed_fill(true)},
      {ImGuiCol_Border, palette(false).border, palette(true).border},
      {ImGuiCol_TableRowBgAlt, palette(false).raised, palette(true).raised},
      {ImGuiCol_ScrollbarBg, palette(false).background, palette(true).background},
  };
  for (const auto& s : slots) {
    SCOPED_TRACE(ImGui::GetStyleColorName(s.col));
    // ImGui stores colours as floats. Packing them back to 32 bits allows an exact comparison with
    // the palette's own packed value.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(light.Colors[s.col]), s.light.u32());
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(dark.Colors[s.col]), s.dark.u32());
  }

  // The same numbers are required of both copies, which is what shows that a change of theme
  // leaves the sizes alone.
  for (const ImGuiStyle* st : {&light, &dark}) {
    EXPECT_EQ(st->ItemSpacing.x, 8);
    EXPECT_EQ(st->ItemSpacing.y, 8);
    EXPECT_EQ(st->FramePadding.x, 12);
    EXPECT_EQ(st->FramePadding.y, 6);
    EXPECT_EQ(st->IndentSpacing, 16);
    EXPECT_EQ(st->ScrollbarSize, 8);
    EXPECT_EQ(st->FrameRounding, 6);
    EXPECT_EQ(st->PopupRounding, 6);
    EXPECT_EQ(st->FrameBorderSize, 1);
  }
}

// Runs `draw` inside a window at the origin, 400 wide, with no padding.
template <class F>
void in_window(nebu::testing::FakeGui& gui, F draw) {
  // The font atlas has to be ready before NewFrame, so callers install their fonts before they
  // call in_window.
  gui.build_fonts();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(400, 600));
  // Begin reads the padding, so it is pushed before the window opens. With none, the first item
  // starts at (0, 0) and the full 400 points are available, which the tests' numbers rely on.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
  draw();
  ImGui::End();
  ImGui::PopStyleVar();
  // Render closes the frame begun above, after the window and the style stack are balanced again.
  ImGui::Render();
}

TEST(Frame, MarginsMinimumSizeAndInnerWidth) {
  nebu::testing::FakeGui gui;
  install_system_fonts(gui.imgui());
  apply_style(gui.imgui(), false);
  in_window(gui, [] {
    float inner_avail = 0;
    card_frame(false).show([&] {
      inner_avail = ImGui::GetContentRegionAvail().x;
      ImGui::Dummy(ImVec2(100, 20));
    });
    // The frame takes 24 points in all from the width.
    EXPECT_FLOAT_EQ(inner_avail, 400 - 24);
    // After show, the last ImGui item is the frame as a whole, so the item rectangle gives its
    // outer bounds.
    EXPECT_EQ(ImGui::GetItemRectMin().x, 0);
    EXPECT_EQ(ImGui::GetItemRectMin().y, 0);
    // The outer size is the content plus 24 on each axis: 100 + 24 = 124 wide and 20 + 24 = 44
    // high.
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, 124);
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, 44);

    // At least the available width and 70 high inside; frames nest.
    const float y = ImGui::GetCursorScreenPos().y;
    EXPECT_FLOAT_EQ(y, 44 + 8);  // item spacing below the first frame
    // The inner frame is 10 + 24 = 34 high, less than the minimum of 70, so the minimum decides
    // and the outer height is 70 + 24 = 94. kFillWidth stretches the outer frame to the full 400.
    card_frame(false).show([&] { card_frame(false).show([] { ImGui::Dummy(ImVec2(10, 10)); }); },
                           ImVec2(Frame::kFillWidth, 70));
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, 400);
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, 94);

    // The content region is whole again after a frame.
    EXPECT_FLOAT_EQ(ImGui::GetContentRegionAvail().x, 400);
  });
}

TEST(StatusDot, ReservesTenByFourteen) {
  nebu::testing::FakeGui gui;
  install_system_fonts(gui.imgui());
  in_window(gui, [] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The draw list may already hold vertices of the window itself. Remembering the count limits
    // the loop below to those the dot adds.
    const int before = dl->VtxBuffer.Size;
    status_dot(palette(true).green);
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, 10);
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, 14);
    // Without a new vertex the loop would check nothing and the test would pass, so this one stops
    // the test.
    ASSERT_GT(dl->VtxBuffer.Size, before);
    // Every vertex of the circle lies within 4 points (plus anti-aliasing
    // fringe) of the centre at (5, 7), in the dot's colour.
    for (int i = before; i < dl->VtxBuffer.Size; ++i) {
      const ImDrawVert& v = dl->VtxBuffer[i];
      EXPECT_LE(std::hypot(v.pos.x - 5, v.pos.y - 7), 4.6f);
      // Alpha is masked out because anti-aliasing fades the outer vertices to transparent while
      // keeping their colour.
      EXPECT_EQ(v.col & 0x00FFFFFFu, palette(true).green.u32() & 0x00FFFFFFu);
    }
  });
}

TEST(StateButton, AtLeastTheInteractiveHeight) {
  nebu::testing::FakeGui gui;
  install_system_fonts(gui.imgui());
  // The style comes first because its frame padding and font settings feed into the height of a
  // button.
  apply_style(gui.imgui(), false);
  in_window(gui, [] {
    // With no size given, the button must still come out 30 points high.
    state_button(false, "Fix now");
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, 30);
    // A size above the minimum is taken as it is, in both directions.
    state_button(false, "Start", ImVec2(124, 38));
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, 124);
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().y, 38);
  });
}

}  // namespace
}  // namespace nebu::app
