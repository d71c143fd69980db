#pragma once
// Cutting a one-line text to a width with an ellipsis, apart from the toolkit
// so that the cut is tested with a made-up measure.
#include <functional>
#include <string>
#include <string_view>

namespace nebu::app {

// The width of a text in points, as the font in use draws it.
using MeasureText = std::function<float(std::string_view)>;

// `text` when it fits in `max_width`; otherwise its longest start (cut
// between code points) followed by "…" that fits, or "…" alone.
std::string fit_with_ellipsis(std::string_view text, float max_width, const MeasureText& measure);

}  // namespace nebu::app
