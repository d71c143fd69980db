/*
 * Places and colours panel items on top of ImGui, partly by writing the current window's layout
 * cursor directly. A row notes its top and the window's content extent when it is built, moves the
 * cursor for each item it centres, and on destruction sets the cursor and extent as if one item of
 * the row's height had been drawn. Fonts and colours are pushed and popped in pairs, so the
 * helpers can nest.
 */
#include "app/panels/draw.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace nebu::app {

Color tone_colour(const Palette& palette, Tone tone) {
  switch (tone) {
    case Tone::text: return palette.text;
    case Tone::muted: return palette.muted;
    case Tone::accent: return palette.accent;
    case Tone::accent_text: return palette.accent_text;
    case Tone::green: return palette.green;
    case Tone::amber: return palette.amber;
    case Tone::red: return palette.red;
  }
  // Reached just for a value outside the enumerators, which then reads as ordinary text.
  return palette.text;
}

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void same_line_space(float points) { ImGui::SameLine(0.0f, ImGui::GetStyle().ItemSpacing.x + points); }

// The extent is saved before any item of the row is drawn, because the destructor needs the value
// without them.
Row::Row(float height)
    : top_(ImGui::GetCursorScreenPos().y), max_before_(ImGui::GetCurrentWindow()->DC.CursorMaxPos) {
  set_height(height);
}

// Whole points keep every later edge on the pixel grid, where a renderer
// draws one-point borders crisply.
void Row::set_height(float height) { height_ = std::ceil(height); }

// In a row 46 high, an item 15 high starts floor(15.5) = 15 below the top. An item taller than the
// row starts at the top instead of above it. Call this after SameLine, which sets the cursor's y
// itself.
void Row::centre(float item_height) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorPos.y = top_ + std::floor(std::max(0.0f, (height_ - item_height) / 2));
  w->DC.CurrLineTextBaseOffset = 0;
}

// Besides moving the cursor, this rewrites the previous line's position and size, so a SameLine
// after the row returns to its top. The vertical extent is replaced, not raised, which discards
// the overshoot of centred items; the horizontal extent keeps what the items reached.
Row::~Row() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float bottom = top_ + height_;
  w->DC.CursorPos.y = bottom + ImGui::GetStyle().ItemSpacing.y;
  w->DC.CursorPosPrevLine.y = top_;
  w->DC.PrevLineSize.y = height_;
  w->DC.CurrLineSize.y = 0;
  w->DC.PrevLineTextBaseOffset = 0;
  w->DC.CurrLineTextBaseOffset = 0;
  w->DC.CursorMaxPos.y = std::max(max_before_.y, bottom);
}

// With 300 points available and a gap of 8, each column is 146 wide and the right one starts 154
// from the left edge. That start is set explicitly, since SameLine alone would follow the left
// content's actual width.
void two_columns(const std::function<void()>& left, const std::function<void()>& right) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  const float width = std::max(1.0f, (ImGui::GetContentRegionAvail().x - gap) / 2);
  const float left_x = ImGui::GetCursorScreenPos().x;
  within_right_edge(left_x + width, left);
  ImGui::SameLine();
  const float right_x = left_x + width + gap;
  ImGui::GetCurrentWindow()->DC.CursorPos.x = right_x;
  within_right_edge(right_x + width, right);
}

ScopedFont::ScopedFont(float size, FontFamily family) { ImGui::PushFont(font_at(family, size)); }
ScopedFont::ScopedFont(TextStyle style) { ImGui::PushFont(text_style_font(style)); }
ScopedFont::~ScopedFont() { ImGui::PopFont(); }

void label(std::string_view text, Color colour, bool wrap) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  if (wrap) {
    // TextWrapped keeps a wrap position that the caller pushed, else wraps
    // at the content region's right end.
    ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  } else {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  ImGui::PopStyleColor();
}

void label(std::string_view text, float size, Color colour, bool wrap) {
  ScopedFont font(size);
  label(text, colour, wrap);
}

float text_width(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

float button_width(std::string_view label, float min_width) {
  return std::max(min_width, text_width(label) + ImGui::GetStyle().FramePadding.x * 2);
}

float line_height() { return ImGui::GetTextLineHeight(); }

void hover_text(const char* text) {
  // Passing the text as an argument keeps percent signs in it from being read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace nebu::app
