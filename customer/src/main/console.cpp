/*
 * Runs the console attach on a detached thread, so that a slow attach holds up the start no longer
 * than the bounded wait.
 */
#include "main/console.hpp"

#include <future>
#include <memory>
#include <thread>

#include "platform/platform.hpp"
#include "rt/panic.hpp"

namespace nebu::app {

namespace {

void attach_parent_console(std::shared_ptr<std::promise<void>> done) {
  // An exception leaving a thread's function would call std::terminate.
  try {
    platform::attach_parent_console();
  } catch (...) {
    rt::report_fatal(rt::describe_exception(std::current_exception()));
  }
  done->set_value();
}

}  // namespace

void attach_parent_console_bounded() {
  // Shared with the thread, which may still have to signal after the wait has timed out and this
  // function has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto signalled = done->get_future();
  std::thread(attach_parent_console, done).detach();
  signalled.wait_for(kConsoleAttachWait);
}

}  // namespace nebu::app
