#include "main/runtime_thread.hpp"

#include <future>
#include <thread>

namespace nebu::app {

void run_runtime_thread(std::unique_ptr<rt::Runtime> runtime) {
  // The workers drive the runtime; this thread only keeps it alive.
  std::promise<void> never;
  never.get_future().wait();
  // Not reached; keeps `runtime` owned by this frame until the process ends.
  runtime.reset();
  std::terminate();
}

rt::Runtime* start_runtime_thread() {
  auto runtime = std::make_unique<rt::Runtime>(kRuntimeWorkers);
  rt::Runtime* handle = runtime.get();
  std::thread(run_runtime_thread, std::move(runtime)).detach();
  return handle;
}

}  // namespace nebu::app
