#pragma once
// The process-wide subscriber set-up that the entry point installs once.
#include <memory>

#include "logging/log_buffer.hpp"

namespace nebu::logging {

// Installs the level filter read from NEBU_BRIDGE_LOG (the default
// "info,nebu_bridge_core=info" when it is unset or not valid), one
// CaptureLayer holding `buffer` as the subscriber, and the forwarding of
// SDL's log output into it. Events emitted before this call are lost.
void install_subscriber(std::shared_ptr<LogBuffer> buffer);

}  // namespace nebu::logging
