#pragma once
// The window's look: the light and dark palettes, the ImGui style made from a
// palette, and the small drawing helpers that the panels share (frames, the
// muted label, the status dot, a button with the style's state borders).
//
// How the palette maps onto ImGui: the named fills and strokes go to ImGui's
// colour slots (window and popup fills, frame and button fills per state,
// borders, selection, scroll bars, table stripes); every widget state keeps
// the same text colour; corner radius 6 for widgets and popups. ImGui draws a
// widget's border in one colour whatever its state, so the hovered and
// pressed borders of the palette are drawn by `state_button` over ImGui's
// button; other widgets show their state through the fill alone. Slots the
// palette does not name keep ImGui's own dark or light value.
#include <cstdint>
#include <functional>

#include <imgui.h>

struct ImGuiContext;

namespace nebu::app {

// 8-bit RGBA, straight (not premultiplied) alpha: ImGui's own form.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;

  ImU32 u32() const { return IM_COL32(r, g, b, a); }
  ImVec4 vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
  // The colour multiplied by `factor` in premultiplied form (every channel
  // and the alpha, rounded), given back in straight form.
  Color faded(float factor) const;
  bool operator==(const Color&) const = default;
};

struct Palette {
  Color background;   // central panel, default window fill, recessed backgrounds
  Color panel;        // top and bottom panels, cards, floating windows
  Color raised;       // buttons and other interactive widgets at rest
  Color border;       // borders of cards and widgets
  Color text;         // normal text
  Color muted;        // secondary text
  Color accent;       // Start button, selection, border of a pressed widget
  Color accent_text;  // text on an accent fill
  Color green;        // good state
  Color amber;        // warning state
  Color red;          // error state
  bool operator==(const Palette&) const = default;
};

// The dark or the light palette.
const Palette& palette(bool dark);

// The style's own two fills, beyond the palette.
Color hovered_fill(bool dark);
Color pressed_fill(bool dark);

// Corner radius of every widget state, menus and pop-ups.
inline constexpr float kWidgetRounding = 6.0f;
// The smallest interactive widget (egui-like: a button is at least this high).
inline const ImVec2 kMinInteractSize{40.0f, 30.0f};

// Replaces the context's style with the dark or the light look: colours,
// rounding, spacing and the default text style (body).
void apply_style(ImGuiContext* ctx, bool dark);

struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;
  static Margin same(float m) { return {m, m, m, m}; }
};

// A frame drawn around contents laid out at the cursor.
struct Frame {
  Margin inner_margin;
  Color fill{0, 0, 0, 0};
  float stroke_width = 0;
  Color stroke{0, 0, 0, 0};
  float rounding = 0;

  // min_inner.x < 0: at least the whole available width.
  static constexpr float kFillWidth = -1.0f;

  // Lays `contents` out inside the frame, in the current window at the
  // cursor. Inside, the available width (and where text wraps) is the outer
  // available width less the side margins. The frame is as large as its
  // contents plus the margins, and its inner part at least `min_inner`.
  // The frame is one item of the layout: ImGui::GetItemRectMin/Max give its
  // outer rectangle afterwards.
  void show(const std::function<void()>& contents, ImVec2 min_inner = ImVec2(0, 0)) const;
};

// The frame of the status cards and the token card: margin 12, `panel`
// fill, 1 point `border`, radius 8.
Frame card_frame(bool dark);

// Lays `contents` out in a group whose content region ends at `right` (a
// screen x) when that is left of where it ends now: wrapping, right-aligned
// items and the available width then keep inside it.
void within_right_edge(float right, const std::function<void()>& contents);

// A label in the small text style and the `muted` colour, wrapping at the
// right edge of the content region.
void muted_label(bool dark, const char* text);

// A 10 x 14 point space (hover-sensitive, never clickable) with a filled
// circle of radius 4 in its middle, 5 points from its left edge.
void status_dot(Color color);

// ImGui's button at least `min_size` (and kMinInteractSize high), with the
// palette's border for its state: `border` at rest, the faded accent while
// hovered, `accent` while pressed. True when clicked.
bool state_button(bool dark, const char* label, ImVec2 min_size = ImVec2(0, 0));

}  // namespace nebu::app
