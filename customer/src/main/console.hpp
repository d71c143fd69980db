#pragma once
// Attaching the parent process's console, so that a start from a terminal
// prints its start-up errors there.
#include <chrono>

namespace nebu::app {

// The longest the start waits for the attach.
inline constexpr std::chrono::milliseconds kConsoleAttachWait{500};

// Runs the attach on a short-lived thread and waits for it at most
// kConsoleAttachWait; the thread is left to finish on its own.
void attach_parent_console_bounded();

}  // namespace nebu::app
