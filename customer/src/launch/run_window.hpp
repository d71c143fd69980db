#pragma once
// Opens the window with renderer fallback and runs its event loop.
#include <optional>
#include <string>

#include "product/launch_options.hpp"

namespace nebu::app {

// Returns nullopt once the window was closed, or the failure text when every
// renderer failed. Main thread only; returns after the event loop ended.
std::optional<std::string> run_window(const LaunchOptions& options, RendererChoice choice);

}  // namespace nebu::app
