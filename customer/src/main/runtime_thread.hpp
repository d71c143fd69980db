#pragma once
// The thread that owns the asynchronous runtime for the life of the process.
#include <memory>

#include "rt/runtime.hpp"

namespace nebu::app {

// The runtime's worker threads.
inline constexpr unsigned kRuntimeWorkers = 2;

// Takes the runtime and never returns: the runtime and its workers live until
// the process ends, and nothing shuts them down.
[[noreturn]] void run_runtime_thread(std::unique_ptr<rt::Runtime> runtime);

// Creates the runtime, hands it to a detached thread running
// run_runtime_thread and returns a handle to it. Throws when the runtime or
// the thread cannot be created (a fatal error of the caller).
rt::Runtime* start_runtime_thread();

}  // namespace nebu::app
