/*
 * Checks the shared session record, the queries on a plain status and the stop signal. Most tests
 * write through SharedStatus, count the repaint callbacks and compare a snapshot with what the
 * write should have left. The record and the callback have separate locks, and the tests break
 * each in turn to see which effects remain. Others use threads to show that a callback may read
 * the record, or be replaced, while writers run. The signal tests separate an explicit stop from a
 * handle that was merely dropped.
 */
#include "status/status.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace nebu::customer {
namespace {

// Runs a coroutine to its end on a private io_context (at most 5 s).
void run_async(std::function<asio::awaitable<void>()> make) {
  asio::io_context ctx;
  // A lambda's captures live in the function object, not in the coroutine frame, so `make` must
  // outlive the coroutine. As a parameter it lasts for the whole call.
  auto fut = asio::co_spawn(ctx, make(), asio::use_future);
  ctx.run_for(std::chrono::seconds(5));
  // run_for returns early once the work is done. A coroutine still waiting after 5 s fails here,
  // where get() would block forever; get() then rethrows what the coroutine threw.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  fut.get();
}

AdbDevice dev(std::string serial, std::string state, std::string model = "") {
  return AdbDevice{std::move(serial), std::move(state), std::move(model), "", "", ""};
}

struct StatusFixture : ::testing::Test {
  std::shared_ptr<SharedStatus> status = SharedStatus::create(SessionStatus{}, logging::LogBuffer::create(100));
  // Atomic because the callback runs on whichever thread made the write.
  std::atomic<int> repaints{0};
  void SetUp() override {
    status->set_repaint([this] { ++repaints; });
  }
};

TEST_F(StatusFixture, BrokenStatusLockSkipsTheChangeButStillRepaints) {
  status->set_adb_external(5037);
  ASSERT_EQ(repaints, 1);
  status->break_status_lock();
  status->set_adb_starting();
  status->session_failed("boom");
  // One repaint from the write before the break and one from each of the two skipped writes. The
  // snapshot can still be read and shows the last complete change.
  EXPECT_EQ(repaints, 3);
  auto s = status->snapshot();
  EXPECT_EQ(s.adb_state, AdbState::external);
  EXPECT_EQ(s.adb_message, "external server on 127.0.0.1:5037");
  EXPECT_EQ(s.phase, SessionPhase::Idle);
  EXPECT_FALSE(s.last_error);
}

TEST_F(StatusFixture, AWriterThatThrowsBreaksTheLockAndRepaintsOnce) {
  EXPECT_THROW(status->update([](SessionStatus& s) {
    // Changes are made in place and not rolled back: this text stays in the record after the
    // throw. The lock counts as broken from then on, so the next writer's change is skipped.
    s.adb_message = "half";
    throw std::runtime_error("writer failed");
  }),
               std::runtime_error);
  EXPECT_EQ(repaints, 1);
  status->set_adb_starting();
  EXPECT_EQ(status->snapshot().adb_message, "half");
  EXPECT_EQ(repaints, 2);
}

TEST_F(StatusFixture, NotifyWithoutCallbackOrWithABrokenCallbackLockCallsNothing) {
  auto bare = SharedStatus::create(SessionStatus{}, nullptr);
  bare->notify();
  bare->set_adb_starting();  // no callback: nothing to call, no crash
  EXPECT_EQ(bare->snapshot().adb_state, AdbState::starting);

  status->break_repaint_lock();
  // Adding 100 tells the two callbacks apart: a final 0 shows that neither this one nor the
  // fixture's was called.
  status->set_repaint([this] { repaints += 100; });  // dropped: the lock is broken
  status->notify();
  status->set_adb_starting();
  EXPECT_EQ(repaints, 0);
}

TEST_F(StatusFixture, ACallbackMayTakeASnapshotFromAnotherThreadWhileWritersRun) {
  std::atomic<int> calls{0};
  status->set_repaint([&] {
    // The snapshot needs the record's lock, so a writer that called back while holding it would
    // deadlock on its own thread.
    auto s = status->snapshot();  // must not lock against the writer
    ++calls;
  });
  std::thread other([&] {
    for (int i = 0; i < 500; ++i) status->set_adb_external(15037);
  });
  for (int i = 0; i < 500; ++i) status->set_adb_starting();
  other.join();
  // Repaints are not merged: 500 writes on each of two threads give exactly 1000 calls.
  EXPECT_EQ(calls, 1000);
  auto s = status->snapshot();
  EXPECT_TRUE(s.adb_state == AdbState::external || s.adb_state == AdbState::starting);
}

// The callback runs outside both locks: while one thread is inside it, the
// record can be written and the callback replaced, and the replaced one
// stays alive until its call has returned.
TEST_F(StatusFixture, ACallbackRunningOnAnotherThreadNeitherBlocksWritersNorDiesUnderThem) {
  std::promise<void> entered, release;
  // A shared future can be copied, which keeps the lambda that captures it copyable.
  auto release_f = release.get_future().share();
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = alive;
  std::atomic<int> first_calls{0}, second_calls{0};
  // Only the first call (the painter's) waits to be released.
  status->set_repaint([&, alive, release_f] {
    // The increment and the comparison use one atomic result, so exactly one call sees 1 and
    // blocks. Later calls pass straight through.
    if (++first_calls == 1) {
      entered.set_value();
      release_f.wait();
    }
    EXPECT_EQ(*alive, 1);
  });
  // From here only the callback's own capture keeps the value alive, so `watch` tells when the
  // callback is destroyed.
  alive.reset();
  std::thread painter([&] { status->notify(); });
  entered.get_future().wait();

  // The painter is inside the callback now.
  status->set_adb_external(15037);
  EXPECT_EQ(status->snapshot().adb_message, "external server on 127.0.0.1:15037");
  status->set_repaint([&] { ++second_calls; });
  EXPECT_FALSE(watch.expired());  // the running call holds it
  release.set_value();
  painter.join();
  // The swap dropped the stored callback and the painter's call has returned, so the last holder
  // is gone.
  EXPECT_TRUE(watch.expired());
  status->notify();
  EXPECT_EQ(first_calls, 2);  // the painter's, and the writer's before the swap
  EXPECT_EQ(second_calls, 1);
}

TEST_F(StatusFixture, SessionFailedAndStoppedLogFirstAndKeepRelayAndStreams) {
  auto capture = testing::LogCapture::install();
  status->update([](SessionStatus& s) {
    s.phase = SessionPhase::Running;
    s.tunnel_state = tunnel_state::Connected{std::chrono::steady_clock::now()};
    s.active_relay = 1;
    s.streams_opened = 7;
  });
  // Ends the tunnel state and sets the phase and error, but leaves the relay index and the stream
  // count for whoever reads the status afterwards.
  status->session_failed("cannot write platform-tools");
  auto s = status->snapshot();
  EXPECT_EQ(s.phase, SessionPhase::Failed);
  EXPECT_EQ(s.last_error, "cannot write platform-tools");
  EXPECT_TRUE(std::holds_alternative<tunnel_state::Disconnected>(s.tunnel_state));
  EXPECT_EQ(s.active_relay, 1u);
  EXPECT_EQ(s.streams_opened, 7u);

  status->session_stopped();
  EXPECT_EQ(status->snapshot().phase, SessionPhase::Idle);

  auto events = capture->events();
  testing::LogCapture::uninstall();
  // The plain update above logs nothing; the two events come from the failure and the stop.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::LogLevel::Error);
  EXPECT_EQ(events[0].target, kSessionTarget);
  EXPECT_EQ(events[0].message, "session failed");
  // The event text is fixed, and the reason travels in a field that is also called message.
  EXPECT_EQ(events[0].get("message"), "cannot write platform-tools");
  EXPECT_EQ(events[1].level, logging::LogLevel::Info);
  EXPECT_EQ(events[1].message, "session stopped");
}

TEST(SessionStatusQueries, DevicesTokenAndNames) {
  SessionStatus s;
  s.token = "abc";
  EXPECT_EQ(s.shareable_token(), "abc");
  s.active_relay = 0;
  // The relay index counts from 0 and the suffix from 1: index 0 gives "-r1", index 2 gives "-r3".
  // With no active relay the token has no suffix.
  EXPECT_EQ(s.shareable_token(), "abc-r1");
  s.active_relay = 2;
  EXPECT_EQ(s.shareable_token(), "abc-r3");

  EXPECT_EQ(s.first_ready_device(), nullptr);
  s.devices = {dev("A", "offline"), dev("B", "device")};
  EXPECT_EQ(s.first_ready_device()->serial, "B");
  EXPECT_TRUE(s.any_offline());
  EXPECT_FALSE(s.any_unauthorized());
  s.devices = {dev("A", "unauthorized")};
  // With no phone in state device, an unauthorized one is returned all the same. A non-null result
  // therefore does not prove that the phone can be used.
  EXPECT_EQ(s.first_ready_device()->serial, "A");
  EXPECT_TRUE(s.any_unauthorized());
  EXPECT_EQ(dev("R58N", "device").display_name(), "R58N");
  EXPECT_EQ(dev("R58N", "device", "SM G991B").display_name(), "SM G991B");

  EXPECT_EQ(phase_name(SessionPhase::Stopping), "Stopping");
  EXPECT_EQ(adb_state_name(AdbState::external), "external");
}

TEST(SessionSignal, StopIsSeenByReadersAndDroppingIsSeenOnlyByWaiters) {
  auto [handle, signal_] = make_session_signal();
  StopSignal signal = signal_;
  EXPECT_FALSE(signal.stopped());
  StopSignal copy = signal;
  handle.stop();
  // Dropping the handle after the stop does not clear the flag: the signal and its copy both still
  // read true, and a wait begun only now returns.
  handle = SessionHandle{};
  EXPECT_TRUE(signal.stopped());
  EXPECT_TRUE(copy.stopped());
  run_async([&]() -> asio::awaitable<void> { co_await copy.wait(); });

  // A new Start drops the old handle without setting it: a reader still sees
  // false, a waiter wakes.
  auto pair = make_session_signal();
  auto& next = pair.first;
  auto& next_signal = pair.second;
  next = SessionHandle{};
  // A loop that only reads stopped() would miss a dropped handle; the code has to wait on the
  // signal to notice it.
  EXPECT_FALSE(next_signal.stopped());
  run_async([&]() -> asio::awaitable<void> { co_await next_signal.wait(); });
}

}  // namespace
}  // namespace nebu::customer
