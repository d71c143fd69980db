#pragma once
// Durations as the log and the error texts print them: whole seconds "15s",
// seconds with a fraction "125.003s", below one second in milliseconds
// "500ms" or "1.5ms", then microseconds "12µs" and nanoseconds "80ns".
// Trailing zeros of the fraction are dropped; a negative duration prints as 0.
#include <chrono>
#include <string>

namespace nebu::mux {

std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace nebu::mux
