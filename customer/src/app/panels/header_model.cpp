/*
 * Builds the header's button and version strings and steps the theme choice through its cycle,
 * keeping no state of its own.
 */
#include "app/panels/header_model.hpp"

#include <fmt/format.h>

#include "product/product.hpp"

namespace nebu::app {

std::string theme_button_label(config::Theme theme) { return fmt::format("Theme: {}", config::theme_label(theme)); }

config::Theme next_theme(config::Theme theme) {
  switch (theme) {
    case config::Theme::Auto: return config::Theme::Light;
    case config::Theme::Light: return config::Theme::Dark;
    case config::Theme::Dark: return config::Theme::Auto;
  }
  // A value outside the three themes restarts the cycle at auto.
  return config::Theme::Auto;
}

std::string version_label() { return fmt::format("v{}", kProductVersion); }

}  // namespace nebu::app
