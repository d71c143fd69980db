#include "logging/setup.hpp"

#include "logging/capture.hpp"
#include "logging/sdl_forward.hpp"

namespace nebu::logging {

void install_subscriber(std::shared_ptr<LogBuffer> buffer) {
  set_filter(Filter::from_env());
  set_subscriber(std::make_shared<CaptureLayer>(std::move(buffer)));
  install_sdl_log_forwarding();
}

}  // namespace nebu::logging
