#include "launch/os_shim.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace nebu::app::os {

namespace {

// The signal that asks this process to end with the code in its value.
constexpr int kTerminateRequestSignal = SIGUSR1;

void on_terminate_request(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_QUEUE) _exit(info->si_value.sival_int);
  // A plain signal from elsewhere keeps its ordinary meaning.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// glibc 2.36 declares the pidfd calls without C linkage for C++; the system
// calls themselves are all that is needed.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig, siginfo_t* info) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, info, 0));
}

// Readable once the process has ended.
bool has_ended(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // an error counts as ended: nothing more can be learnt
}

}  // namespace

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::filesystem::path temp_dir() {
  const char* v = std::getenv("TMPDIR");
  if (v != nullptr && *v != '\0') return v;
  return "/tmp";
}

std::optional<ProcessWatch> ProcessWatch::open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const int fd = pidfd_open(static_cast<pid_t>(pid));
  if (fd < 0) return std::nullopt;
  return ProcessWatch(fd);
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessWatch::running() const { return fd_ >= 0 && !has_ended(fd_, 0); }

bool ProcessWatch::terminate(int exit_code, std::chrono::milliseconds grace) {
  if (fd_ < 0) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = kTerminateRequestSignal;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = exit_code;
  if (pidfd_send_signal(fd_, kTerminateRequestSignal, &info) == 0 &&
      has_ended(fd_, static_cast<int>(grace.count())))
    return true;
  // No handler, or a process too stuck to run it.
  if (pidfd_send_signal(fd_, SIGKILL, nullptr) != 0) return !running();
  return has_ended(fd_, static_cast<int>(grace.count()));
}

void install_terminate_request_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_terminate_request;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(kTerminateRequestSignal, &sa, nullptr);
}

std::string_view target_os() { return "linux"; }

std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

void attach_parent_console() {}

bool running_under_wine() { return false; }

}  // namespace nebu::app::os
