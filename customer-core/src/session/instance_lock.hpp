#pragma once
// One instance per user: an exclusive, non-blocking OS lock on
// "instance.lock" in the configuration folder. The system drops the lock when
// the holder ends in any way, so a crashed instance never blocks the next
// start. The file holds no data and is never written, truncated or deleted.
#include <filesystem>
#include <system_error>
#include <variant>

#include "platform/platform.hpp"

namespace nebu::customer {

namespace instance_lock {
// This process holds the lock while it keeps `file` open.
struct Acquired {
  platform::LockedFile file;
};
struct AlreadyRunning {};
struct Unavailable {
  std::error_code error;
};
}  // namespace instance_lock

using InstanceLock = std::variant<instance_lock::Acquired, instance_lock::AlreadyRunning, instance_lock::Unavailable>;

// Never waits.
InstanceLock acquire_instance_lock(const std::filesystem::path& config_dir);

}  // namespace nebu::customer
