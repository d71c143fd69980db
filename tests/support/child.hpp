#pragma once
// Running a piece of a test in a forked child process: for what must not
// touch the test process itself (a lowered file size limit), and for a second
// program writing the same files at the same time.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>

namespace nebu::testing {

// Forks; the child runs `body` and exits with what it returns (an exception
// exits with 125). Returns the child's pid, or -1 when fork failed.
inline pid_t start_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int code = 125;
  try {
    code = body();
  } catch (...) {
  }
  ::_exit(code);  // no atexit handlers, no gtest teardown in the child
}

// The child's exit code, or -1 when it did not exit normally (a signal).
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child has not ended yet (it stays waitable for wait_child).
inline bool child_running(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = start_child(body);
  return pid < 0 ? -1 : wait_child(pid);
}

// For a child only: files may grow to `bytes` at most, and a write past that
// fails with EFBIG (as on a full disk) instead of ending the process.
inline bool limit_file_size(std::uint64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Lifts the limit again, up to what the child was allowed before.
inline bool lift_file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace nebu::testing
