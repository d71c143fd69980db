#pragma once
// The customer session task: platform-tools, the local ADB server with its
// port fallback, the relay tunnel and the phone-list poll, until a stop.
//
// (Interface fixed first so that the window can be built against it; the
// task itself lives in session.cpp.)
#include <memory>

#include "rt/asio.hpp"
#include "status/status.hpp"

namespace nebu::customer {

// The task body that Start spawns on the runtime. Every result goes into
// `status`; it ends after `session_stopped` or `session_failed`. Its blocking
// jobs (writing the platform-tools, ADB commands) run on `blocking`, the
// runtime's blocking pool, one at a time.
asio::awaitable<void> run_session(std::shared_ptr<SharedStatus> status, SessionConfig config, StopSignal stop,
                                  asio::thread_pool& blocking);

}  // namespace nebu::customer
