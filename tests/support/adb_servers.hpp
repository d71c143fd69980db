#pragma once
// Stops the real ADB servers that a test may have started: `adb -P N
// kill-server` for each port when the guard goes, so none is left running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace nebu::testing {

class AdbServerGuard {
 public:
  AdbServerGuard(std::filesystem::path adb, std::vector<std::uint16_t> ports)
      : adb_(std::move(adb)), ports_(std::move(ports)) {}
  AdbServerGuard(const AdbServerGuard&) = delete;
  AdbServerGuard& operator=(const AdbServerGuard&) = delete;
  ~AdbServerGuard() { stop_all(); }

  void stop_all() {
    for (auto port : ports_) {
      // kill-server never starts a server, unlike most other commands.
      (void)platform::run_child({adb_, false, {"-P", std::to_string(port), "kill-server"}, {}, true},
                                std::chrono::milliseconds(20), std::chrono::seconds(15));
    }
  }

 private:
  std::filesystem::path adb_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace nebu::testing
