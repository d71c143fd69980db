/*
 * Makes sure the configuration folder exists, tries the lock once and turns the outcome into one
 * of three results.
 */
#include "session/instance_lock.hpp"

namespace nebu::customer {

namespace {
inline constexpr std::string_view kLockFileName = "instance.lock";
}  // namespace

InstanceLock acquire_instance_lock(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return instance_lock::Unavailable{ec};
  auto locked = platform::lock_file(config_dir / kLockFileName);
  if (locked) return instance_lock::Acquired{std::move(locked.value())};
  // Asked before the error code is used, so a second instance is told apart from a real failure.
  if (locked.error().held_elsewhere) return instance_lock::AlreadyRunning{};
  return instance_lock::Unavailable{locked.error().error};
}

}  // namespace nebu::customer
