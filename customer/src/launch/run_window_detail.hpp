#pragma once
// The parts of run_window, apart so that the renderer fallback can be tested
// with attempts that fail, succeed or throw as a test needs.
//
// run_window builds the candidate list, takes the launch folder and the
// marker, deletes any old marker, starts the watchdog child and the watchdog
// thread (once, for all attempts together), then runs the attempts:
//   for each candidate: another_renderer_pending (true while one remains
//   after it), NEBU_BRIDGE_RENDERER, the software OpenGL library (OpenGL
//   only), then the window. A normal end deletes the marker and the error
//   file of an earlier failed start and returns success. A failure is kept as
//   "{name}: {text}", where a failure before the window existed reads
//   "window could not be created with {name}: {error}" and a fatal error
//   "window could not be created with {name}: panicked: {message}".
//   When every candidate failed, the marker says "already reported" and the
//   lines come back joined by "\n".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/native_window.hpp"
#include "launch/startup.hpp"
#include "product/launch_options.hpp"

namespace nebu::app {

inline constexpr std::string_view kLaunchTarget = "nebu_bridge_customer::launch";

namespace detail {

struct RendererCandidate {
  std::string name;  // the option value: "sdlr" or "ogl3"
  RendererKind kind;
  bool operator==(const RendererCandidate&) const = default;
};

std::vector<RendererCandidate> renderer_candidates(RendererChoice choice, bool remote_session);

// Title, sizes, icon and renderer of every attempt.
WindowOptions window_options(RendererKind kind);

// Writes the carried software OpenGL library into the launch folder, else
// into LOCALAPPDATA (or the temp folder) \NebuBridge\mesa, which then joins
// the library search path. Nothing to do for a build that carries none.
void provide_software_opengl(const std::filesystem::path& launch_folder);

// One renderer attempt: nullopt when the window ran and was closed, else the
// error. May throw (a fatal error inside the renderer or the window).
using Attempt = std::function<std::optional<std::string>(const RendererCandidate&,
                                                         const std::filesystem::path& launch_folder,
                                                         const AppCreator& create)>;

// The loop over the candidates with `attempt`.
std::optional<std::string> run_attempts(const LaunchOptions& options, const std::vector<RendererCandidate>& candidates,
                                        const StartupMarker& marker, const std::filesystem::path& launch_folder,
                                        const Attempt& attempt);

// The software OpenGL step for OpenGL, then the window shell.
std::optional<std::string> real_attempt(const RendererCandidate& c, const std::filesystem::path& launch_folder,
                                        const AppCreator& create);

}  // namespace detail
}  // namespace nebu::app
