#include "app/panels/text_fit.hpp"

#include <gtest/gtest.h>

namespace nebu::app {
namespace {

// One point per code point.
float code_points(std::string_view s) {
  float n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

TEST(FitWithEllipsis, CutsBetweenCodePointsToTheWidth) {
  struct Case {
    const char* text;
    float width;
    const char* fitted;
  } cases[] = {
      {"wss://relay.test", 16, "wss://relay.test"},  // fits exactly
      {"wss://relay.test", 10, "wss://rel\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // never splits a two-byte letter
      {"abc", 1, "\u2026"},
      {"abc", 0, "\u2026"},  // nothing fits: the ellipsis alone
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_with_ellipsis(c.text, c.width, code_points), c.fitted) << c.text;
}

}  // namespace
}  // namespace nebu::app
