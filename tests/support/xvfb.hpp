#pragma once
// A virtual X server for one test: started on a free display number (the
// server picks it and reports it through -displayfd), ended with the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/child_process.hpp"

namespace nebu::testing {

class Xvfb {
 public:
  Xvfb() {
    ChildOptions o;
    spawned_ = spawn_child({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, o);
    std::string number;
    char c;
    while (::read(spawned_.out_fd, &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (spawned_.pid > 0) {
      ::kill(spawned_.pid, SIGTERM);
      ::waitpid(spawned_.pid, nullptr, 0);
      spawned_.pid = -1;
    }
    for (int* fd : {&spawned_.out_fd, &spawned_.err_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  Spawned spawned_;
  std::string display_;
};

}  // namespace nebu::testing
