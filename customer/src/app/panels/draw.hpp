#pragma once
// Layout helpers shared by the panels' drawing code: spaces that behave like
// a layout gap rather than an item, labels at a size and colour, and the
// widths needed to place items from the right end of a row.
#include <functional>
#include <string_view>

#include <imgui.h>

#include "app/panels/main_panel_model.hpp"
#include "fonts/fonts.hpp"
#include "fonts/style.hpp"

namespace nebu::app {

// The palette colour that a decision names.
Color tone_colour(const Palette& palette, Tone tone);

// `points` more between the previous item and the next one, on top of the
// style's item spacing (a plain ImGui item in between would add the spacing
// a second time).
void add_space(float points);
// The same between two items of one row: the next item goes on this line,
// the style's spacing plus `points` to the right of the previous one.
void same_line_space(float points);

// A row of items of a known height whose items are centred on it. ImGui
// lays a row out from the top and moves the next line below the lowest item,
// measured from where that item was put: an item moved down to be centred
// would push the next line (and an auto-sized panel) down by as much. The
// row puts the cursor back exactly `height` (plus the item spacing) below its
// top when it ends.
class Row {
 public:
  explicit Row(float height = 0);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // The height, when it is known only after the first items.
  void set_height(float height);
  float top() const { return top_; }
  // Puts the next item, `item_height` high, in the middle of the row, with a
  // text at its own top (not lined up with a button's label on the row).
  void centre(float item_height);

 private:
  float top_;  // screen coordinates
  float height_;
  ImVec2 max_before_;
};

// Two columns of equal width with the item spacing between them; each side
// lays out in its own width (available width, wrapping, frames).
void two_columns(const std::function<void()>& left, const std::function<void()>& right);

// Pushes a proportional font of `size` points for the lifetime of the object.
class ScopedFont {
 public:
  explicit ScopedFont(float size, FontFamily family = FontFamily::Proportional);
  explicit ScopedFont(TextStyle style);
  ~ScopedFont();
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;
};

// A label in the current font: wrapping at the right end of the content
// region (or at a wrap position pushed by the caller), or on one line.
void label(std::string_view text, Color colour, bool wrap = true);
// The same in a proportional font of `size` points.
void label(std::string_view text, float size, Color colour, bool wrap = true);

// The width of `text` in the current font.
float text_width(std::string_view text);
// The width of a button with `label` in the current font: the text and the
// frame padding, at least `min_width`.
float button_width(std::string_view label, float min_width);
// The height of one line of the current font.
float line_height();

// A tooltip with `text` while the previous item is hovered.
void hover_text(const char* text);

}  // namespace nebu::app
