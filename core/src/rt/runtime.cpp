#include "rt/runtime.hpp"

namespace nebu::rt {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), pool_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A handler that throws is a fatal error of that handler, not of
          // the runtime: report it and keep serving the others.
          report_fatal(describe_exception(std::current_exception()));
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  pool_.stop();
  pool_.join();
}

}  // namespace nebu::rt
