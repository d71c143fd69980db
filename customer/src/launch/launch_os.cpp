/*
 * Thin wrappers over Linux and POSIX calls: where the running program lies, its process id, the
 * temporary folder, environment variables and starting a child that nobody waits for. They keep no
 * state of their own. The process environment is the one thing they share: what `set_env` writes,
 * `get_env` and `is_remote_session` read, and a program started later inherits.
 */
#include "launch/launch_os.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace nebu::app::launch_os {

// The kernel keeps this link to the running binary, so the result depends on neither argv[0] nor
// the working directory.
std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

rt::Result<std::uint32_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  std::vector<std::string> all;
  all.push_back(program.string());
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, so `all` must not grow from here on.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and does not search PATH.
  const int rc = ::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rt::Err(std::system_category().message(rc) + " (os error " + std::to_string(rc) + ")");
  // Nobody else waits for it: reap it when it ends, so it leaves no zombie.
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(pid);
}

bool is_remote_session() { return std::getenv("SSH_CONNECTION") || std::getenv("XRDP_SESSION"); }

void add_dll_directory(const std::filesystem::path&) {}

}  // namespace nebu::app::launch_os
