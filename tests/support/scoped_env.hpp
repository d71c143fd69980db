#pragma once
// Sets environment variables for one test and restores them afterwards.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace nebu::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) platform::set_env(it->first.c_str(), it->second);
  }

  // nullopt removes the variable.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::get_env(name.c_str()));
    platform::set_env(name.c_str(), value);
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace nebu::testing
