/*
 * Routes SDL's log records into the facade, with a coarse check inside SDL and an exact one here.
 * Installation sets one priority threshold for all SDL categories, taken from the filter's maximum
 * level. A record that passes it reaches sdl_log_output through output_function, is mapped to a
 * level and a category text, and is emitted only if enabled() accepts that pair.
 */
#include "logging/sdl_forward.hpp"

#include <SDL_log.h>

namespace nebu::logging {

namespace {

// Has the exact signature and calling convention SDL expects; the int priority it passes on keeps
// SDL types out of the header.
void SDLCALL output_function(void* userdata, int category, SDL_LogPriority priority, const char* message) {
  sdl_log_output(userdata, category, static_cast<int>(priority), message);
}

// A value matching no level gives critical, so SDL still passes critical records and enabled()
// decides about them.
SDL_LogPriority sdl_priority_for(int max_level) {
  switch (max_level) {
    case static_cast<int>(LogLevel::Trace): return SDL_LOG_PRIORITY_VERBOSE;
    case static_cast<int>(LogLevel::Debug): return SDL_LOG_PRIORITY_DEBUG;
    case static_cast<int>(LogLevel::Info): return SDL_LOG_PRIORITY_INFO;
    case static_cast<int>(LogLevel::Warn): return SDL_LOG_PRIORITY_WARN;
    case static_cast<int>(LogLevel::Error): return SDL_LOG_PRIORITY_ERROR;
    default: return SDL_LOG_PRIORITY_CRITICAL;
  }
}

}  // namespace

std::string sdl_category_target(int category) {
  switch (category) {
    case SDL_LOG_CATEGORY_APPLICATION: return "sdl::application";
    case SDL_LOG_CATEGORY_ERROR: return "sdl::error";
    case SDL_LOG_CATEGORY_ASSERT: return "sdl::assert";
    case SDL_LOG_CATEGORY_SYSTEM: return "sdl::system";
    case SDL_LOG_CATEGORY_AUDIO: return "sdl::audio";
    case SDL_LOG_CATEGORY_VIDEO: return "sdl::video";
    case SDL_LOG_CATEGORY_RENDER: return "sdl::render";
    case SDL_LOG_CATEGORY_INPUT: return "sdl::input";
    case SDL_LOG_CATEGORY_TEST: return "sdl::test";
    default: return fmt::format("sdl::{}", category);
  }
}

LogLevel sdl_priority_level(int priority) {
  switch (priority) {
    case SDL_LOG_PRIORITY_VERBOSE: return LogLevel::Trace;
    case SDL_LOG_PRIORITY_DEBUG: return LogLevel::Debug;
    case SDL_LOG_PRIORITY_INFO: return LogLevel::Info;
    case SDL_LOG_PRIORITY_WARN: return LogLevel::Warn;
    default: return LogLevel::Error;  // error, critical and anything newer
  }
}

void sdl_log_output(void*, int category, int priority, const char* message) {
  // Called from SDL's C code: nothing may unwind through it.
  try {
    auto level = sdl_priority_level(priority);
    auto target = sdl_category_target(category);
    if (!enabled(level, target)) return;
    // A null message becomes an empty text, so the event is still emitted.
    emit(level, kForwardedTarget, message != nullptr ? message : "", {field("log.target", target)});
  } catch (...) {
  }
}

void install_sdl_log_forwarding() {
  SDL_LogSetOutputFunction(&output_function, nullptr);
  // The level is read once, so a later filter change would need another call.
  SDL_LogSetAllPriority(sdl_priority_for(filter_max_level()));
}

}  // namespace nebu::logging
