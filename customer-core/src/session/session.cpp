#include "session/session.hpp"

#include <optional>

#include <fmt/format.h>

#include "adb/adb.hpp"
#include "adb/platform_tools.hpp"
#include "logging/log.hpp"
#include "rt/runtime.hpp"
#include "rt/strand.hpp"
#include "rt/task.hpp"
#include "tunnel/tunnel.hpp"

namespace nebu::customer {

namespace {

using namespace asio::experimental::awaitable_operators;

// The pause after each phone-list poll.
inline constexpr std::chrono::seconds kPollPause{2};

// One blocking job on the pool, awaited without holding a thread. A job that
// fails to finish comes back as the runtime's text.
template <class F>
auto blocking_job(asio::thread_pool& pool, F f)
    -> asio::awaitable<rt::Result<std::invoke_result_t<F&>, std::string>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> done;
  std::string failure;
  try {
    done.emplace(co_await rt::spawn_blocking(pool, std::move(f)));
  } catch (const rt::JobFailed& e) {
    failure = e.what();
  }
  if (done) co_return std::move(*done);
  co_return rt::Err(std::move(failure));
}

// True when the stop signal changed (a stop, or the window's end gone) before
// the pause was over.
asio::awaitable<bool> pause_or_stop(StopSignal& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPollPause);
  auto which = co_await (timer.async_wait(asio::use_awaitable) || stop.wait());
  co_return which.index() == 1;
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<SharedStatus> status, SessionConfig config, StopSignal stop,
                                  asio::thread_pool& blocking) {
  // 1. The tunnel and ADB states stay as they are until their own steps.
  status->update([](SessionStatus& s) {
    s.phase = SessionPhase::Starting;
    s.last_error.reset();
    s.devices.clear();
    s.adb_message.clear();
    s.started = std::chrono::steady_clock::now();
  });

  // 2. The platform-tools; only this step can fail the session.
  auto prepared = co_await blocking_job(blocking, [dir = config.tools_dir] { return prepare_platform_tools(dir); });
  if (!prepared) {
    status->session_failed(fmt::format("platform-tools task: {}", prepared.error()));
    co_return;
  }
  if (!prepared.value()) {
    status->session_failed(fmt::format("platform-tools: {}", prepared.value().error()));
    co_return;
  }
  const PlatformTools tools = prepared.value().value();
  const std::string version = platform_tools_revision();
  NEBU_LOG_INFO(kSessionTarget, "platform-tools ready", logging::display("dir", tools.dir.string()),
                logging::field("extracted", tools.extracted), logging::display("version", version));
  status->update([&](SessionStatus& s) {
    s.tools_dir = tools.dir.string();
    s.tools_version = version;
  });

  // 3. A stop during the tools job is acted on now, before any adb runs.
  if (stop.stopped()) {
    status->session_stopped();
    co_return;
  }

  // 4. The local ADB server. Whatever happens here, the session goes on.
  std::uint16_t port = config.adb_port;
  if (config.manage_adb) {
    status->set_adb_starting();
    auto started = co_await blocking_job(blocking, [adb = AdbConfig{tools.adb, port}] { return start_adb_server(adb); });
    if (!started) {
      status->update([&](SessionStatus& s) {
        s.adb_state = AdbState::failed;
        s.adb_message = fmt::format("adb task: {}", started.error());
      });
    } else if (!started.value()) {
      const std::string& err = started.value().error();
      NEBU_LOG_WARN(kSessionTarget, "adb server could not start on any port", logging::display("err", err));
      status->update([&](SessionStatus& s) {
        s.adb_state = AdbState::failed;
        s.adb_message = err;
      });
    } else {
      const AdbServer& server = started.value().value();
      port = server.port;
      NEBU_LOG_INFO(kSessionTarget, "adb server ready", logging::field("port", server.port),
                    logging::display("detail", server.note));
      status->update([&](SessionStatus& s) {
        s.adb_state = AdbState::running;
        s.adb_message = server.note;
      });
    }
  } else {
    NEBU_LOG_INFO(kSessionTarget, "manage_adb is off: using the ADB server already listening on this port");
    status->set_adb_external(port);
  }

  // 5. The tunnel carries streams to the port the server really runs on.
  config.tunnel.adb_port = port;
  if (stop.stopped()) {
    status->session_stopped();
    co_return;
  }

  // 6, 7.
  status->update([](SessionStatus& s) { s.phase = SessionPhase::Running; });
  auto ex = co_await asio::this_coro::executor;
  rt::Task tunnel = rt::spawn(rt::make_io_strand(ex), run_tunnel(config.tunnel, status, stop));

  // 8. The phone list, every pause until a stop.
  const AdbConfig adb{tools.adb, port};
  std::uint32_t failures = 0;
  while (!stop.stopped()) {
    auto polled = co_await blocking_job(blocking, [adb] { return list_devices(adb); });
    if (!polled) {
      // The job itself broke: that says more about ADB than one failed list.
      status->update([&](SessionStatus& s) {
        s.adb_message = fmt::format("device poll task: {}", polled.error());
        s.adb_state = AdbState::failed;
      });
    } else if (!polled.value()) {
      ++failures;
      status->update([&](SessionStatus& s) {
        s.devices.clear();
        s.adb_message = polled.value().error();
        if (failures >= 2) s.adb_state = AdbState::failed;
      });
    } else {
      failures = 0;
      status->update([&](SessionStatus& s) {
        s.devices = std::move(polled.value().value());
        if (s.adb_state == AdbState::failed) s.adb_state = AdbState::running;
      });
    }
    if (co_await pause_or_stop(stop)) break;
  }

  // 9, 10. The tunnel has ended before the status says the session stopped.
  co_await rt::stop_task(tunnel);
  status->session_stopped();
}

}  // namespace nebu::customer
