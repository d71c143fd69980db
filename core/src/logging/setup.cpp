/*
 * Installs the capture layer and filter first, because the SDL forwarding set up next reads the
 * filter's maximum level.
 */
#include "logging/setup.hpp"

#include "logging/capture.hpp"
#include "logging/sdl_forward.hpp"

namespace nebu::logging {

bool install_subscriber(std::shared_ptr<LogBuffer> buffer) {
  const bool installed = set_default_subscriber(std::make_shared<CaptureLayer>(std::move(buffer)), Filter::from_env());
  install_sdl_log_forwarding();
  return installed;
}

}  // namespace nebu::logging
