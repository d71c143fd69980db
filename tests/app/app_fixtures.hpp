#pragma once
// Small builders shared by the window's tests.
#include <string>

#include "status/status.hpp"

namespace nebu::app {

inline customer::AdbDevice dev(std::string serial, std::string state, std::string model = "") {
  return customer::AdbDevice{std::move(serial), std::move(state), std::move(model), "", "", ""};
}

}  // namespace nebu::app
