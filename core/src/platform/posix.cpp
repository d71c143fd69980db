// The Linux side of the platform interface.
#ifndef _WIN32

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace nebu::platform {

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The inherited environment with `extra` set on top (a later entry of
// `extra` replaces an earlier one of the same name; nullopt removes it).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& kv : extra) {
    const std::string& name = kv.first;
    std::erase_if(out, [&name](const std::string& s) {
      return s.size() > name.size() && s[name.size()] == '=' && s.starts_with(name);
    });
    if (kv.second) out.push_back(name + "=" + *kv.second);
  }
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns posix_spawn's two attribute records for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and the usual dispositions: a
    // networking parent ignores SIGPIPE, and a child inheriting that would
    // keep writing into a closed pipe.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Only the three standard streams reach the child: without this it would
  // inherit every descriptor opened without close-on-exec, among them the
  // instance lock, and a server it leaves behind would hold that lock on.
  void close_the_rest() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }
};

// One pipe end that the parent reads.
struct Reader {
  int fd = -1;
  std::string* sink = nullptr;

  bool open() const { return fd >= 0; }

  // Reads what is there now, at most `budget` bytes (no bound when 0).
  // Closes the end at end-of-file or on an error; what was read stays.
  void drain(std::size_t budget = 0) {
    char buf[65536];
    std::size_t taken = 0;
    while (fd >= 0) {
      std::size_t want = sizeof buf;
      if (budget) {
        if (taken >= budget) return;
        want = std::min(want, budget - taken);
      }
      ssize_t n = ::read(fd, buf, want);
      if (n > 0) {
        sink->append(buf, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close_fd(fd);
    }
  }
};

}  // namespace

std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::error_code last_error() { return errno_code(errno); }

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// --- environment ------------------------------------------------------------

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

char path_list_separator() { return ':'; }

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

// --- child processes --------------------------------------------------------

rt::Result<ChildOutput, ChildFailure> run_child(const ChildSpec& spec, std::chrono::milliseconds poll,
                                                std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return rt::Err(ChildFailure{ChildFailure::Kind::Start, last_error()});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    auto ec = last_error();
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return rt::Err(ChildFailure{ChildFailure::Kind::Start, ec});
  }

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
  setup.close_the_rest();

  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program.string());
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  auto envp_s = child_environment(spec.env);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(envp_s);

  pid_t pid = -1;
  int rc = spec.search_path
               ? ::posix_spawnp(&pid, argv_s[0].c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, argv_s[0].c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return rt::Err(ChildFailure{ChildFailure::Kind::Start, errno_code(rc)});
  }

  ChildOutput result;
  Reader readers[2] = {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}};
  for (auto& r : readers) ::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) | O_NONBLOCK);
  auto close_readers = [&] {
    for (auto& r : readers) close_fd(r.fd);
  };

  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    for (auto& r : readers) r.drain();
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      close_readers();
      return rt::Err(ChildFailure{ChildFailure::Kind::Wait, ec});
    }
    if (limit && Clock::now() - start > *limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      close_readers();
      return rt::Err(ChildFailure{ChildFailure::Kind::TimedOut, {}});
    }
    // The pause between two questions; output arriving meanwhile is taken at
    // once, so that a full pipe never stalls the child.
    pollfd fds[2];
    nfds_t n = 0;
    for (auto& r : readers)
      if (r.open()) fds[n++] = {r.fd, POLLIN, 0};
    ::poll(fds, n, static_cast<int>(poll.count()));
  }

  // The child has ended, so everything it wrote is in the pipes by now. A
  // process it started may still hold them open and keep writing: take at most
  // one pipe's worth, never waiting for end-of-file.
  for (auto& r : readers) {
    if (!r.open()) continue;
    int cap = ::fcntl(r.fd, F_GETPIPE_SZ);
    r.drain(cap > 0 ? static_cast<std::size_t>(cap) : 65536);
  }
  close_readers();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {

// A child with every stream on the null device; nobody reaps it yet.
rt::Result<pid_t, std::error_code> spawn_on_null(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  setup.close_the_rest();
  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto argv = c_strings(argv_s);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return rt::Err(errno_code(rc));
  return pid;
}

// Nobody waits for a detached child otherwise: reap it when it ends so that
// it leaves no zombie behind for the rest of our life.
void reap_when_ended(pid_t pid) {
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

rt::Result<std::uint32_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) {
  auto pid = spawn_on_null(program, args);
  if (!pid) return rt::Err(pid.error());
  reap_when_ended(pid.value());
  return static_cast<std::uint32_t>(pid.value());
}

rt::Result<DetachedChild, std::error_code> spawn_detached_watched(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args) {
  auto pid = spawn_on_null(program, args);
  if (!pid) return rt::Err(pid.error());
  // Until it is reaped, the id cannot pass to another process: the watch
  // taken now names this child for good.
  long fd = ::syscall(SYS_pidfd_open, pid.value(), 0);
  if (fd < 0) {
    auto ec = last_error();
    ::kill(pid.value(), SIGKILL);
    reap_when_ended(pid.value());
    return rt::Err(ec);
  }
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  reap_when_ended(pid.value());
  return DetachedChild{static_cast<std::uint32_t>(pid.value()), ProcessWatch(static_cast<std::intptr_t>(fd))};
}

// --- watching another process -----------------------------------------------

rt::Result<ProcessWatch, std::error_code> ProcessWatch::open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return rt::Err(errno_code(ESRCH));
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return rt::Err(last_error());
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return ProcessWatch(static_cast<std::intptr_t>(fd));
}

rt::Result<ProcessWatch, std::error_code> ProcessWatch::open_parent(std::uint32_t pid) {
  if (pid == 0 || static_cast<pid_t>(pid) != ::getppid()) return rt::Err(errno_code(ESRCH));
  auto watch = open(pid);
  if (!watch) return watch;
  // A parent that ended meanwhile may have left its id to another process
  // before the watch was taken; this process then has a new parent (the
  // one that adopts orphans), so the id no longer matches.
  if (static_cast<pid_t>(pid) != ::getppid()) return rt::Err(errno_code(ESRCH));
  return watch;
}

ProcessWatch::ProcessWatch(ProcessWatch&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
ProcessWatch& ProcessWatch::operator=(ProcessWatch&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
ProcessWatch::~ProcessWatch() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

rt::Result<bool, std::error_code> ProcessWatch::has_exited() const { return wait_exit(std::chrono::milliseconds(0)); }

rt::Result<bool, std::error_code> ProcessWatch::wait_exit(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{static_cast<int>(h_), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return rt::Err(last_error());
  }
}

std::error_code ProcessWatch::kill(std::uint32_t) {
  if (::syscall(SYS_pidfd_send_signal, static_cast<int>(h_), SIGKILL, nullptr, 0) != 0) return last_error();
  return {};
}

namespace {
// The signal of an exit request; its queued value is the exit code.
constexpr int kExitRequestSignal = SIGUSR1;

void on_exit_request(int sig, siginfo_t* info, void*) {
  if (info != nullptr && info->si_code == SI_QUEUE) ::_exit(info->si_value.sival_int);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

std::error_code ProcessWatch::request_exit(std::uint32_t exit_code) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = kExitRequestSignal;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = static_cast<int>(exit_code);
  if (::syscall(SYS_pidfd_send_signal, static_cast<int>(h_), kExitRequestSignal, &info, 0) != 0) return last_error();
  return {};
}

void install_exit_request_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_exit_request;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(kExitRequestSignal, &sa, nullptr);
}

// --- files ------------------------------------------------------------------

namespace {

// The descriptor, or -1 with errno set.
int open_fd(const std::filesystem::path& path, int flags, File::Access access) {
  using Access = File::Access;
  mode_t perm = access == Access::Private ? 0600 : access == Access::Executable ? 0777 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && access == Access::Executable && (flags & O_ACCMODE) != O_RDONLY) {
    // The creation mode only counts for a new file: a reused one gets the
    // execute bits wherever it has read bits.
    struct stat st{};
    if (::fstat(fd, &st) == 0) ::fchmod(fd, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
  }
  if (fd >= 0 && access == Access::Private && (flags & O_ACCMODE) != O_RDONLY) {
    // Likewise a reused file that is to hold a secret (a temporary left by
    // someone else with wider rights) is made the owner's alone before
    // anything is written into it; the rename passes its mode on.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) ::fchmod(fd, st.st_mode & 0700);
  }
  return fd;
}

}  // namespace

rt::Result<File, std::error_code> File::open(const std::filesystem::path& path, Mode mode, Access access) {
  int flags = 0;
  switch (mode) {
    case Mode::Read: flags = O_RDONLY; break;
    case Mode::Truncate: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::Append: flags = O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = open_fd(path, flags, access);
  if (fd < 0) return rt::Err(last_error());
  return File(fd);
}

rt::Result<File, std::error_code> File::open_exclusive(const std::filesystem::path& path, Access access) {
  for (;;) {
    // The turn is waited for on a descriptor that cannot write: the system
    // refuses to run a program that is open for writing anywhere, and the
    // file a writer waits on may be the very one the holder is renaming into
    // place as a program. Nor does it truncate: until the turn is ours, the
    // content is another writer's work in progress.
    File file(-1);
    // Opens the turn's descriptor and waits for the lock on it: the answer
    // of flock, or -1 with errno when the file cannot be opened. A file
    // system without locks (ENOLCK, EOPNOTSUPP) still gets the file written,
    // only without the protection against a second writer.
    auto take_turn = [&](int flags) {
      file = File(-1);
      const int fd = open_fd(path, flags | O_CREAT, access);
      if (fd < 0) return -1;
      file.turn_ = fd;
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      return rc;
    };
    int rc = take_turn(O_RDONLY);
    // NFS takes an exclusive lock only on a descriptor that may write: the
    // turn is held on one then, as a waiter there may keep a program from
    // running a moment longer.
    if (rc != 0 && errno == EBADF && file.turn_ >= 0) rc = take_turn(O_WRONLY);
    if (file.turn_ < 0) return rt::Err(last_error());
    const int turn = static_cast<int>(file.turn_);
    // While we waited, the holder may have renamed this very file away: the
    // lock is only worth something on the file that still bears the name.
    struct stat held{};
    struct stat named{};
    if (::fstat(turn, &held) != 0) return rt::Err(last_error());
    if (::stat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) return rt::Err(last_error());
      continue;
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    int fd = open_fd(path, O_WRONLY, access);
    if (fd < 0) return rt::Err(last_error());
    file.h_ = fd;
    // Only a writer that does not take turns can have put another file under
    // the name since the check: start over on that one.
    struct stat opened{};
    if (::fstat(fd, &opened) != 0) return rt::Err(last_error());
    if (opened.st_dev != held.st_dev || opened.st_ino != held.st_ino) continue;
    if (::ftruncate(fd, 0) != 0) return rt::Err(last_error());
    return file;
  }
}

std::error_code File::end_writing() {
  if (turn_ < 0 || h_ < 0) return {};
  int fd = static_cast<int>(std::exchange(h_, -1));
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

File::File(File&& o) noexcept : h_(std::exchange(o.h_, -1)), turn_(std::exchange(o.turn_, -1)) {}
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    h_ = std::exchange(o.h_, -1);
    turn_ = std::exchange(o.turn_, -1);
  }
  return *this;
}
File::~File() { close(); }

rt::Result<std::size_t, std::error_code> File::read_some(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(h_), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return rt::Err(last_error());
  }
}

rt::Result<std::size_t, std::error_code> File::write_some(std::string_view data) {
  for (;;) {
    ssize_t n = ::write(static_cast<int>(h_), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return rt::Err(last_error());
  }
}

std::error_code File::write_all(std::string_view data) {
  while (!data.empty()) {
    auto n = write_some(data);
    if (!n) return n.error();
    if (n.value() == 0) return std::make_error_code(std::errc::io_error);
    data.remove_prefix(n.value());
  }
  return {};
}

std::error_code File::flush_to_disk() {
  if (::fsync(static_cast<int>(h_)) != 0) return last_error();
  return {};
}

std::error_code File::close() {
  std::error_code first;
  // The writing descriptor goes before the turn: a writer that gets the turn
  // next never finds this one still writing.
  for (std::intptr_t* h : {&h_, &turn_}) {
    if (*h < 0) continue;
    int fd = static_cast<int>(std::exchange(*h, -1));
    // The descriptor is gone after close even when it reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR && !first) first = last_error();
  }
  return first;
}

// --- the lock file ------------------------------------------------------------

rt::Result<LockedFile, LockRefused> lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return rt::Err(LockRefused{false, last_error()});
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return rt::Err(LockRefused{err == EWOULDBLOCK, errno_code(err)});
  }
  return LockedFile(fd);
}

LockedFile::LockedFile(LockedFile&& o) noexcept : h_(std::exchange(o.h_, -1)) {}
LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(static_cast<int>(h_));
    h_ = std::exchange(o.h_, -1);
  }
  return *this;
}
LockedFile::~LockedFile() {
  if (h_ >= 0) ::close(static_cast<int>(h_));
}

// --- network ----------------------------------------------------------------

rt::Result<std::vector<SocketAddress>, std::string> lookup_host(const std::string& host, std::uint16_t port) {
  static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress::bytes));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return rt::Err(rc == EAI_SYSTEM ? error_text(last_error()) : std::string(::gai_strerror(rc)));
  std::vector<SocketAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress a;
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.size = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

SocketBreaker::SocketBreaker(std::intptr_t native_socket) : dup_(::dup(static_cast<int>(native_socket))) {}

SocketBreaker::~SocketBreaker() {
  if (dup_ < 0) return;
  if (armed_) ::shutdown(static_cast<int>(dup_), SHUT_RDWR);
  ::close(static_cast<int>(dup_));
}

void set_tcp_cork(std::intptr_t native_socket, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(static_cast<int>(native_socket), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

// --- time -------------------------------------------------------------------

bool local_time(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

// --- desktop ----------------------------------------------------------------

bool is_remote_session() { return std::getenv("SSH_CONNECTION") || std::getenv("XRDP_SESSION"); }

void add_library_folder(const std::filesystem::path&) {}

std::optional<bool> desktop_prefers_dark() { return std::nullopt; }

}  // namespace nebu::platform

#endif  // !_WIN32
