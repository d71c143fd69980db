#pragma once
// The process-wide subscriber set-up that the entry point installs once.
#include <memory>

#include "logging/log_buffer.hpp"

namespace nebu::logging {

// Installs the level filter read from NEBU_BRIDGE_LOG (the default
// "info,nebu_bridge_core=info" when it is unset or not valid) and one
// CaptureLayer holding `buffer` as the subscriber, then forwards SDL's log
// output into whatever subscriber is installed. When a subscriber is
// installed already, it stays with its filter and false is returned (the
// entry point ignores that). Events emitted before this call are lost.
bool install_subscriber(std::shared_ptr<LogBuffer> buffer);

}  // namespace nebu::logging
