#pragma once
// The few operating-system services the entry point and the start-up guards
// need, until the platform interface (core/src/platform) carries them; this
// file then goes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nebu::app::os {

// The running executable's path (links resolved), or nullopt.
std::optional<std::filesystem::path> current_exe();

std::uint32_t current_pid();

// TMPDIR when set and not empty, else /tmp (not checked to exist).
std::filesystem::path temp_dir();

// A handle on another process that stays tied to that process even when its
// id is reused (a pidfd on Linux, a process handle on Windows).
class ProcessWatch {
 public:
  // nullopt when the process is gone or cannot be opened.
  static std::optional<ProcessWatch> open(std::uint32_t pid);
  ProcessWatch(ProcessWatch&& other) noexcept;
  ProcessWatch& operator=(ProcessWatch&& other) noexcept;
  ~ProcessWatch();

  // False once the process has ended, or when that cannot be asked.
  bool running() const;
  // Ends the process with `exit_code` (see install_terminate_request_handler)
  // and waits up to `grace` for it; a process that is still there then is
  // killed outright. True when the process has ended.
  bool terminate(int exit_code, std::chrono::milliseconds grace);

 private:
  explicit ProcessWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Lets another process end this one with a chosen exit code: a process on
// Linux cannot set another's exit code, so ProcessWatch::terminate sends a
// signal that this handler turns into _exit with the code carried along.
void install_terminate_request_handler();

// The build's target system and processor: "linux", "x86_64".
std::string_view target_os();
std::string_view target_arch();

// Attaches the parent process's console (the result is not checked). A
// process started from a terminal on Linux writes to it already.
void attach_parent_console();

// True under Wine (its loader exports wine_get_version).
bool running_under_wine();

}  // namespace nebu::app::os
