#include "fonts/style.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "fonts/fonts.hpp"

namespace nebu::app {

namespace {

constexpr Color rgb(std::uint32_t hex) {
  return Color{static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
               static_cast<std::uint8_t>(hex), 255};
}

const Palette kLight{
    .background = rgb(0xf4f6f9),
    .panel = rgb(0xffffff),
    .raised = rgb(0xeceff4),
    .border = rgb(0xdde2e9),
    .text = rgb(0x15181e),
    .muted = rgb(0x5a6270),
    .accent = rgb(0x1d5cd8),
    .accent_text = rgb(0xffffff),
    .green = rgb(0x107c4e),
    .amber = rgb(0xa86200),
    .red = rgb(0xb3262a),
};

const Palette kDark{
    .background = rgb(0x121418),
    .panel = rgb(0x1a1d23),
    .raised = rgb(0x22262d),
    .border = rgb(0x2e333c),
    .text = rgb(0xe7ebf1),
    .muted = rgb(0x9ba4b2),
    .accent = rgb(0x6c9cff),
    .accent_text = rgb(0x0b0e14),
    .green = rgb(0x4ad28a),
    .amber = rgb(0xe8a54b),
    .red = rgb(0xf26d6d),
};

// Selection fill and hovered border: the accent at these opacities.
constexpr float kSelectionFactor = 0.3f;
constexpr float kHoverStrokeFactor = 0.55f;

const ImVec4 kClear(0, 0, 0, 0);

}  // namespace

Color Color::faded(float factor) const {
  // The premultiplied channels times `factor`, rounded, then back to the
  // straight form that ImGui blends: on screen the same as the faded colour.
  const float f = std::clamp(factor, 0.0f, 1.0f);
  const float alpha = std::round(a * f);
  if (alpha <= 0) return Color{0, 0, 0, 0};
  auto straight = [&](std::uint8_t c) {
    const float premultiplied = std::round(c * (a / 255.0f) * f);
    return static_cast<std::uint8_t>(std::clamp(std::round(premultiplied * 255.0f / alpha), 0.0f, 255.0f));
  };
  return Color{straight(r), straight(g), straight(b), static_cast<std::uint8_t>(alpha)};
}

const Palette& palette(bool dark) { return dark ? kDark : kLight; }

Color hovered_fill(bool dark) { return dark ? rgb(0x2a2f38) : rgb(0xe3e8ef); }
Color pressed_fill(bool dark) { return dark ? rgb(0x313742) : rgb(0xd8dfe9); }

void apply_style(ImGuiContext* ctx, bool dark) {
  ImGuiContext* prev = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx);
  const Palette& p = palette(dark);

  ImGuiStyle style;  // the toolkit's defaults, then its own dark or light colours
  if (dark)
    ImGui::StyleColorsDark(&style);
  else
    ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;

  // One text colour for every widget state.
  c[ImGuiCol_Text] = p.text.vec4();
  c[ImGuiCol_TextDisabled] = p.muted.vec4();

  // Backgrounds.
  c[ImGuiCol_WindowBg] = p.background.vec4();
  c[ImGuiCol_ChildBg] = kClear;
  c[ImGuiCol_PopupBg] = p.panel.vec4();
  c[ImGuiCol_MenuBarBg] = p.panel.vec4();
  c[ImGuiCol_ScrollbarBg] = p.background.vec4();
  c[ImGuiCol_TableRowBg] = kClear;
  c[ImGuiCol_TableRowBgAlt] = p.raised.vec4();
  c[ImGuiCol_TableHeaderBg] = p.raised.vec4();
  c[ImGuiCol_TableBorderStrong] = p.border.vec4();
  c[ImGuiCol_TableBorderLight] = p.border.vec4();

  // Borders and separators (the non-interactive stroke).
  c[ImGuiCol_Border] = p.border.vec4();
  c[ImGuiCol_BorderShadow] = kClear;
  c[ImGuiCol_Separator] = p.border.vec4();
  c[ImGuiCol_SeparatorHovered] = p.accent.faded(kHoverStrokeFactor).vec4();
  c[ImGuiCol_SeparatorActive] = p.accent.vec4();

  // Interactive widgets: at rest, hovered, pressed.
  const ImVec4 rest = p.raised.vec4();
  const ImVec4 hover = hovered_fill(dark).vec4();
  const ImVec4 press = pressed_fill(dark).vec4();
  for (auto [base, hov, act] : {std::tuple{ImGuiCol_FrameBg, ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive},
                                std::tuple{ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive},
                                std::tuple{ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive},
                                std::tuple{ImGuiCol_Tab, ImGuiCol_TabHovered, ImGuiCol_TabActive}}) {
    c[base] = rest;
    c[hov] = hover;
    c[act] = press;
  }
  c[ImGuiCol_TabUnfocused] = rest;
  c[ImGuiCol_TabUnfocusedActive] = press;
  c[ImGuiCol_ScrollbarGrab] = p.border.vec4();
  c[ImGuiCol_ScrollbarGrabHovered] = p.accent.faded(kHoverStrokeFactor).vec4();
  c[ImGuiCol_ScrollbarGrabActive] = p.accent.vec4();
  c[ImGuiCol_ResizeGrip] = kClear;
  c[ImGuiCol_ResizeGripHovered] = p.accent.faded(kHoverStrokeFactor).vec4();
  c[ImGuiCol_ResizeGripActive] = p.accent.vec4();

  // Accent: selection, checks, focus.
  c[ImGuiCol_TextSelectedBg] = p.accent.faded(kSelectionFactor).vec4();
  c[ImGuiCol_CheckMark] = p.accent.vec4();
  c[ImGuiCol_SliderGrab] = p.accent.vec4();
  c[ImGuiCol_SliderGrabActive] = p.accent.vec4();
  c[ImGuiCol_NavHighlight] = p.accent.vec4();
  c[ImGuiCol_DragDropTarget] = p.accent.vec4();

  // Shapes: square panels, radius 6 for widgets and pop-ups, 1 point borders
  // on widgets and pop-ups, none on the panels (their frames draw their own).
  style.WindowRounding = 0;
  style.ChildRounding = 0;
  style.FrameRounding = kWidgetRounding;
  style.PopupRounding = kWidgetRounding;
  style.GrabRounding = kWidgetRounding;
  style.TabRounding = kWidgetRounding;
  style.ScrollbarRounding = kWidgetRounding;
  style.WindowBorderSize = 0;
  style.ChildBorderSize = 0;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  // One-point borders as plain geometry: ImGui's textured thin lines come out
  // of the SDL_Renderer backend with a one-pixel step along long edges (the
  // two triangles of a line sample the texture differently).
  style.AntiAliasedLinesUseTex = false;

  // Spacing.
  style.ItemSpacing = ImVec2(8, 8);
  style.FramePadding = ImVec2(12, 6);
  style.IndentSpacing = 16;
  style.ScrollbarSize = 8;

  ImGui::GetStyle() = style;
  // The default text style is the body style.
  ImGui::GetIO().FontDefault = text_style_font(TextStyle::Body);
  ImGui::SetCurrentContext(prev);
}

void within_right_edge(float right, const std::function<void()>& contents) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImRect work = w->WorkRect;
  const ImRect region = w->ContentRegionRect;
  ImGui::BeginGroup();
  w->WorkRect.Max.x = std::min(w->WorkRect.Max.x, right);
  w->ContentRegionRect.Max.x = std::min(w->ContentRegionRect.Max.x, right);
  contents();
  w->WorkRect = work;
  w->ContentRegionRect = region;
  ImGui::EndGroup();
}

void Frame::show(const std::function<void()>& contents, ImVec2 min_inner) const {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* dl = w->DrawList;
  const ImVec2 outer_min = w->DC.CursorPos;
  const float outer_right = outer_min.x + ImGui::GetContentRegionAvail().x;
  const ImVec2 inner_min(outer_min.x + inner_margin.left, outer_min.y + inner_margin.top);
  const float inner_right = std::max(inner_min.x, outer_right - inner_margin.right);
  if (min_inner.x < 0) min_inner.x = inner_right - inner_min.x;

  // Contents first on the upper channel, the frame behind them once their
  // size is known. A splitter of its own lets frames nest.
  ImDrawListSplitter splitter;
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);

  ImGui::BeginGroup();
  ImGui::SetCursorScreenPos(inner_min);
  within_right_edge(inner_right, contents);
  ImVec2 inner_max = ImGui::GetItemRectMax();
  inner_max.x = std::max(inner_max.x, inner_min.x + min_inner.x);
  inner_max.y = std::max(inner_max.y, inner_min.y + min_inner.y);
  const ImVec2 outer_max(inner_max.x + inner_margin.right, inner_max.y + inner_margin.bottom);

  splitter.SetCurrentChannel(dl, 0);
  if (fill.a) dl->AddRectFilled(outer_min, outer_max, fill.u32(), rounding);
  if (stroke_width > 0 && stroke.a) {
    // The stroke lies inside the frame's rectangle.
    const float h = stroke_width * 0.5f;
    dl->AddRect(ImVec2(outer_min.x + h, outer_min.y + h), ImVec2(outer_max.x - h, outer_max.y - h), stroke.u32(),
                rounding, 0, stroke_width);
  }
  splitter.Merge(dl);

  // The whole outer rectangle becomes the group's (and so the layout's) item.
  ImGui::SetCursorScreenPos(outer_min);
  ImGui::Dummy(ImVec2(outer_max.x - outer_min.x, outer_max.y - outer_min.y));
  ImGui::EndGroup();
}

Frame card_frame(bool dark) {
  const Palette& p = palette(dark);
  return Frame{.inner_margin = Margin::same(12), .fill = p.panel, .stroke_width = 1, .stroke = p.border, .rounding = 8};
}

void muted_label(bool dark, const char* text) {
  ImGui::PushFont(text_style_font(TextStyle::Small));
  ImGui::PushStyleColor(ImGuiCol_Text, palette(dark).muted.vec4());
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void status_dot(Color color) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 14));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5, p.y + 7), 4, color.u32(), 16);
}

bool state_button(bool dark, const char* label, ImVec2 min_size) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const ImVec2 text = ImGui::CalcTextSize(label, nullptr, true);
  ImVec2 size(std::max(min_size.x, text.x + st.FramePadding.x * 2),
              std::max({min_size.y, kMinInteractSize.y, text.y + st.FramePadding.y * 2}));
  // ImGui's own border would show under a translucent state border: this
  // button draws its border alone.
  ImGui::PushStyleColor(ImGuiCol_Border, kClear);
  const bool clicked = ImGui::Button(label, size);
  ImGui::PopStyleColor();
  if (st.FrameBorderSize > 0) {
    const Palette& p = palette(dark);
    const Color c = ImGui::IsItemActive()    ? p.accent
                    : ImGui::IsItemHovered() ? p.accent.faded(kHoverStrokeFactor)
                                             : p.border;
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), c.u32(), st.FrameRounding, 0,
                                        st.FrameBorderSize);
  }
  return clicked;
}

}  // namespace nebu::app
