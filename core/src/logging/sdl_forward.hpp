#pragma once
// SDL's own log output, forwarded into the logging facade.
//
// A record arrives as an event with the target "log", the record's text as
// its message and the field "log.target" holding the SDL category as a text
// ("sdl::video"). The level filter is asked about the category's text, so
// "sdl::video=warn" limits SDL's video messages.
#include <string>

#include "logging/log.hpp"

namespace nebu::logging {

// The target of every forwarded record.
inline constexpr const char* kForwardedTarget = "log";

// "sdl::application", "sdl::error", "sdl::assert", "sdl::system",
// "sdl::audio", "sdl::video", "sdl::render", "sdl::input", "sdl::test";
// any other category as "sdl::" followed by its number.
std::string sdl_category_target(int category);

// The facade level of an SDL priority (verbose is trace, critical is error).
LogLevel sdl_priority_level(int priority);

// The SDL_LogOutputFunction that hands a record to the facade.
void sdl_log_output(void* userdata, int category, int priority, const char* message);

// Replaces SDL's output function with the forwarder and lets every SDL
// category pass records down to the most verbose level of the installed
// filter (SDL's own defaults hold most categories back to critical).
void install_sdl_log_forwarding();

}  // namespace nebu::logging
