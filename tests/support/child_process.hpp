#pragma once
// Runs a program for a test: argument vector, an environment built from the
// test's own with changes, standard output and error collected, a time
// limit after which the child is killed (a hung child fails the test instead
// of stalling the suite).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace nebu::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ChildOptions {
  // Variables to set (a value) or remove (nullopt) in the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Start from an empty environment instead of the test's own.
  bool clear_env = false;
  std::optional<std::string> cwd;
  std::chrono::milliseconds limit{20000};
};

inline std::vector<std::string> child_environment(const ChildOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : o.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Starts `argv` with stdin from /dev/null; returns the pid and the read ends
// of its standard output and error.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

inline Spawned spawn_child(const std::vector<std::string>& argv, const ChildOptions& o) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto env_strings = child_environment(o);
  std::vector<char*> env;
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  return {pid, out_pipe[0], err_pipe[0]};
}

// Collects the output until both pipes close, then the exit status.
inline ChildResult finish_child(Spawned s, std::chrono::milliseconds limit) {
  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2] = {s.out_fd, s.err_fd};
  std::string* bufs[2] = {&r.out, &r.err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      ::kill(s.pid, SIGKILL);
      break;
    }
    pollfd p[2];
    int n = 0;
    int idx[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (::poll(p, n, static_cast<int>(left.count())) <= 0) continue;
    for (int j = 0; j < n; ++j) {
      if (!(p[j].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const auto got = ::read(p[j].fd, buf, sizeof buf);
      if (got > 0) {
        bufs[idx[j]]->append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[idx[j]]);
        fds[idx[j]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  if (!r.timed_out) {
    // The pipes may close before the child has ended.
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t w = ::waitpid(s.pid, &status, WNOHANG);
      if (w == s.pid) break;
      ::usleep(5000);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      ::kill(s.pid, SIGKILL);
    } else {
      if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
      return r;
    }
  }
  ::waitpid(s.pid, &status, 0);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

inline ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& o = {}) {
  return finish_child(spawn_child(argv, o), o.limit);
}

}  // namespace nebu::testing
