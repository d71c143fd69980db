// Ending another process with a chosen exit code: the request and the
// handler on the other side.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace nebu::platform {
namespace {

using namespace std::chrono_literals;

// A child that waits for ever, with or without the handler; returns once it
// is ready.
pid_t start_waiting_child(bool with_handler) {
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (with_handler) install_exit_request_handler();
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ExitRequest, EndsAProcessWithTheHandlerWithTheCodeAskedFor) {
  for (std::uint32_t code : {2u, 7u}) {
    const pid_t pid = start_waiting_child(true);
    auto watch = ProcessWatch::open(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch.value().request_exit(code));
    auto ended = watch.value().wait_exit(5s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended.value());
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(code));
  }
}

TEST(ExitRequest, APlainSignalOrAProcessWithoutTheHandlerKeepsTheDefault) {
  {
    const pid_t pid = start_waiting_child(true);
    ::kill(pid, SIGUSR1);  // not a request: the default action
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
  }
  {
    const pid_t pid = start_waiting_child(false);
    auto watch = ProcessWatch::open(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(watch);
    EXPECT_FALSE(watch.value().request_exit(2));
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
  }
}

}  // namespace
}  // namespace nebu::platform
