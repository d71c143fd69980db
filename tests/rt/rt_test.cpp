/*
 * Drives the coroutine runtime from ordinary test threads: queues, notifications, watches, tasks,
 * blocking jobs, a poisonable mutex, recycled buffers and I/O strands. The fixture gives its tests
 * a small runtime and one strand; a test typically makes the two ends of a channel, hands them to
 * coroutines and takes the outcome back through run_on or a future. A channel closes when its
 * handles are gone, so a test must give up its own sender before a reader can see the end. Short
 * sleeps let a coroutine reach its wait before the next step, and many waits have a time limit so
 * that a lost wake-up shows as a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rt/bytes.hpp"
#include "rt/notify.hpp"
#include "rt/strand.hpp"
#include "rt/poison.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "support/async.hpp"

using namespace std::chrono_literals;
using nebu::testing::run_on;
using nebu::testing::sleep_for;
namespace asio = nebu::asio;
namespace rt = nebu::rt;

namespace {

struct RtTest : ::testing::Test {
  rt::Runtime runtime{2, 2};
  // Declared after the runtime it is made from: members are built in order and destroyed in
  // reverse, so the strand goes first.
  asio::strand<asio::io_context::executor_type> strand = runtime.make_strand();
};

TEST_F(RtTest, QueueDrainsBufferedValuesBeforeReportingClosed) {
  auto [tx, rx] = rt::make_queue<int>(4);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Ok);
  tx.reset();  // last sender gone while two values are still buffered
  auto got = run_on(strand, [](rt::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST_F(RtTest, QueueClosesOnlyWhenTheLastOfSeveralSendersIsGone) {
  auto [tx, rx] = rt::make_queue<int>(4);
  // A copy counts as a sender of its own. With tx gone and tx2 alive the queue below is Empty, not
  // Closed.
  auto tx2 = tx;
  tx.reset();
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), rt::TryRecv::Empty);
  EXPECT_EQ(tx2.try_send(7), rt::TrySend::Ok);
  tx2.reset();
  EXPECT_EQ(rx.try_recv(v), rt::TryRecv::Value);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(rx.try_recv(v), rt::TryRecv::Closed);
}

TEST_F(RtTest, TrySendAnswersFullAndClosed) {
  auto [tx, rx] = rt::make_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Ok);
  // A named variable, to show that a refused send leaves the caller's value as it was.
  int keep = 3;
  EXPECT_EQ(tx.try_send(keep), rt::TrySend::Full);
  EXPECT_EQ(keep, 3);
  rx.reset();
  EXPECT_EQ(tx.try_send(4), rt::TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(RtTest, SendWaitsForRoomAndKeepsOrder) {
  auto [tx, rx] = rt::make_queue<int>(1);
  std::atomic<int> sent{0};
  // The lambda captures nothing and takes all it needs as parameters. Parameters live in the
  // coroutine frame, whereas captures would live in the temporary lambda, which is gone after this
  // statement while the task still runs.
  auto producer = rt::spawn(runtime.make_strand(), [](rt::Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      ++sent;
    }
  }(tx, sent));
  // The producer has its own copy. If this one stayed, the queue would never close and the reading
  // loop below would wait for ever after value 99.
  tx.reset();
  std::this_thread::sleep_for(50ms);
  // send(0) fills the only slot and sent becomes 1, then send(1) has to wait. Just an upper bound
  // is checked, so a producer that starts late passes too.
  EXPECT_LE(sent.load(), 2);  // capacity 1: the producer is parked
  auto got = run_on(strand, [](rt::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(RtTest, WaitingSenderSeesClosedWhenTheReceiverGoes) {
  auto [tx, rx] = rt::make_queue<int>(1);
  // Fills the only slot, so that the send(2) below has to wait.
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  auto fut = asio::co_spawn(strand, [](rt::Sender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(2); }(tx),
                            asio::use_future);
  std::this_thread::sleep_for(20ms);
  rx.reset();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

TEST_F(RtTest, WaitRoomEndsWhenTheReceiverTakesOrGoesAndQueuesNothing) {
  auto [tx, rx] = rt::make_queue<int>(2);
  // Both ends go in by reference, as the nested coroutines act on the same receiver; they live in
  // the test body, which stays here until the coroutine has ended.
  run_on(strand, [](rt::Sender<int>& tx, rt::Receiver<int>& rx) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    co_await tx.wait_room();  // room: at once
    EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
    EXPECT_EQ(tx.try_send(2), rt::TrySend::Ok);
    // Full: a deadline wins, and the abandoned wait leaves nothing behind.
    asio::steady_timer t(ex, 30ms);
    // The || operator cancels the loser, waits for it to finish and gives the index of the winner:
    // 0 for the room, 1 for the timer.
    auto r = co_await (tx.wait_room() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // Still just the values 1 and 2: the abandoned wait reserved no slot.
    EXPECT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx.try_send(3), rt::TrySend::Full);
    // A take makes room and ends the wait.
    asio::co_spawn(ex, [](rt::Receiver<int>& rx) -> asio::awaitable<void> {
      co_await nebu::testing::sleep_for(20ms);
      int v = 0;
      EXPECT_EQ(rx.try_recv(v), rt::TryRecv::Value);
      EXPECT_EQ(v, 1);
    }(rx), asio::detached);
    asio::steady_timer limit(ex, 5s);
    r = co_await (tx.wait_room() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 0u);
    // The wait only tells of room, so the value has to be sent in a step of its own. The queue
    // held 2 and now holds 2 and 3: full again, which the next wait needs in order to block.
    EXPECT_EQ(tx.try_send(3), rt::TrySend::Ok);
    // The receiver going away ends a wait too.
    asio::co_spawn(ex, [](rt::Receiver<int>& rx) -> asio::awaitable<void> {
      co_await nebu::testing::sleep_for(20ms);
      rx.reset();
    }(rx), asio::detached);
    // Arms the same timer again; its earlier wait was cancelled when it lost the race.
    limit.expires_after(5s);
    r = co_await (tx.wait_room() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 0u);
    // The end of wait_room does not say why it ended. Room and a lost receiver look alike until
    // try_send answers.
    EXPECT_EQ(tx.try_send(4), rt::TrySend::Closed);
  }(tx, rx));
}

TEST_F(RtTest, CancelledWaitLosesNoValue) {
  // Race a receive readiness against a short timer many times while a
  // producer sends: every value must arrive exactly once.
  auto [tx, rx] = rt::make_queue<int>(8);
  // A compile-time constant, which is why the lambda below can use it without capturing it.
  constexpr int kCount = 2000;
  auto producer = rt::spawn(runtime.make_strand(), [](rt::Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < kCount; ++i) co_await tx.send(i);
  }(tx));
  tx.reset();
  auto got = run_on(strand, [](rt::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<int> out;
    for (;;) {
      // Left unset on purpose of no use otherwise: it is read only after try_recv has answered
      // Value.
      int v;
      auto r = rx.try_recv(v);
      if (r == rt::TryRecv::Value) {
        out.push_back(v);
        continue;
      }
      if (r == rt::TryRecv::Closed) break;
      // Short enough to expire often between two values, so that many waits are cancelled midway.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      // The winner does not matter, as the loop goes back to try_recv either way. Values leave the
      // queue only there, so a cancelled wait has none in hand to lose.
      co_await (rx.wait_ready() || t.async_wait(asio::use_awaitable));
    }
    co_return out;
  }(std::move(rx)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(RtTest, NotifyKeepsOnePermitAndACancelledWaitTakesNone) {
  auto n = rt::Notify::make();
  run_on(strand, [](std::shared_ptr<rt::Notify> n) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Notifications before the wait merge into one permit: the first wait
    // returns at once, the second waits.
    n->notify();
    // Adds nothing to the permit left by the call before; were the two counted, the race below
    // would end with index 0.
    n->notify();
    co_await n->wait();
    asio::steady_timer t(ex, 50ms);
    auto r = co_await (n->wait() || t.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u) << "a second permit was left";
    // The lost race cancelled that wait without taking anything: a later
    // notify wakes the next wait, also from another thread.
    std::thread other([n] {
      std::this_thread::sleep_for(20ms);
      n->notify();
    });
    // Turns a lost wake-up into a failed check after 10 s instead of a test that hangs.
    asio::steady_timer limit(ex, 10s);
    auto woke = co_await (n->wait() || limit.async_wait(asio::use_awaitable));
    EXPECT_EQ(woke.index(), 0u);
    other.join();
  }(n));
}

TEST_F(RtTest, QueueListenerHearsOfValuesAndOfTheEnd) {
  auto [tx, rx] = rt::make_queue<int>(4);
  // Sent before the listener is set, so no later send announces this value.
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Ok);
  auto n = rt::Notify::make();
  rx.set_listener(n);  // a value is already there: notified at once
  auto got = run_on(strand, [](rt::Sender<int> tx, rt::Receiver<int> rx,
                               std::shared_ptr<rt::Notify> n) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // On a strand of its own, so it can run alongside the reader. The sender is moved on, not
    // copied: a copy left in this coroutine's frame would keep the queue open and the loop below
    // would never see Closed.
    auto producer = rt::spawn(asio::make_strand(co_await asio::this_coro::executor),
                              [](rt::Sender<int> tx) -> asio::awaitable<void> {
                                for (int i = 2; i <= 200; ++i) co_await tx.send(i);
                              }(std::move(tx)));
    // Only the listener wakes this loop; it ends when the queue says closed.
    for (;;) {
      int v;
      auto r = rx.try_recv(v);
      if (r == rt::TryRecv::Value) {
        out.push_back(v);
        continue;
      }
      if (r == rt::TryRecv::Closed) break;
      // Reached only after Empty. A value that arrives between that answer and this wait is not
      // missed, because the notification stays behind as a permit.
      co_await n->wait();
    }
    co_return out;
  }(std::move(tx), std::move(rx), n));
  ASSERT_EQ(got.size(), 200u);
  // Value 1 came from the test and 2 to 200 from the producer, so index 0 holds 1 and index 199
  // holds 200.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i + 1);
}

TEST_F(RtTest, DroppingATaskCancelsItAndJoinWaitsForTheEnd) {
  std::atomic<bool> reached_end{false};
  std::atomic<bool> unwound{false};
  auto body = [](std::atomic<bool>& end, std::atomic<bool>& unwound) -> asio::awaitable<void> {
    // Its destructor runs when the coroutine's locals are destroyed, so the flag shows that the
    // body was really unwound and not just left suspended.
    struct Guard {
      std::atomic<bool>& f;
      ~Guard() { f = true; }
    } g{unwound};
    co_await sleep_for(30s);
    end = true;
  };
  {
    auto t = rt::spawn(runtime.make_strand(), body(reached_end, unwound));
    // Lets the body start; before that there is no guard whose destructor could set the flag.
    std::this_thread::sleep_for(20ms);
  }  // dropped here
  // The drop is not relied on to wait for the end, so the flag is polled for up to 1 s (200 times
  // 5 ms).
  for (int i = 0; i < 200 && !unwound; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(reached_end);

  auto t2 = rt::spawn(runtime.make_strand(), body(reached_end, unwound));
  EXPECT_FALSE(t2.finished());
  run_on(strand, [](rt::Task& t) -> asio::awaitable<void> { co_await rt::stop_task(t); }(t2));
  // Checked without polling, since stop_task returns only after the end. The unwound flag is still
  // true from the first half and would prove nothing here.
  EXPECT_TRUE(t2.finished());
  EXPECT_FALSE(reached_end);
}

TEST_F(RtTest, JoinReturnsWhenTaskEndsByItself) {
  std::atomic<int> n{0};
  auto t = rt::spawn(runtime.make_strand(), [](std::atomic<int>& n) -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    n = 1;
  }(n));
  run_on(strand, [](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(t));
  EXPECT_EQ(n, 1);
}

TEST_F(RtTest, ExceptionEscapingATaskGoesToThePanicHook) {
  std::promise<std::string> seen;
  // The hook refers to the local promise, so the previous hook must be back before this test
  // returns.
  auto prev = rt::set_panic_hook([&](const std::string& d) { seen.set_value(d); });
  auto t = rt::spawn(runtime.make_strand(), []() -> asio::awaitable<void> {
    rt::panic("boom");
    // Makes the lambda a coroutine. Without it the panic would strike while the argument of spawn
    // is evaluated, outside any task.
    co_return;
  }());
  // May come after the hook has run: the promise keeps a value set before its future is asked for.
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto d = f.get();
  // rfind with position 0 matches only at the start, so this is a "starts with" test.
  EXPECT_EQ(d.rfind("panicked at ", 0), 0u) << d;
  EXPECT_NE(d.find("rt_test.cpp:"), std::string::npos) << d;
  EXPECT_NE(d.find(":\nboom"), std::string::npos) << d;
  // A task that ended by an exception can be joined as well.
  run_on(strand, [](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(t));
  rt::set_panic_hook(prev);
}

TEST_F(RtTest, CancellingARaceOfWaitsIsNotAFatalError) {
  std::atomic<int> fatal{0};
  auto prev = rt::set_panic_hook([&](const std::string&) { ++fatal; });
  auto t = rt::spawn(runtime.make_strand(), []() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer a(co_await asio::this_coro::executor, 30s), b(co_await asio::this_coro::executor, 30s);
    co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
  }());
  std::this_thread::sleep_for(20ms);
  // Stopping cancels both timer waits at once, so the race has no winner. The counter is read only
  // after the task has ended.
  run_on(strand, [](rt::Task& t) -> asio::awaitable<void> { co_await rt::stop_task(t); }(t));
  EXPECT_EQ(fatal, 0);
  rt::set_panic_hook(prev);
}

TEST_F(RtTest, WatchLastSenderGoneWakesWaitersButKeepsTheValue) {
  auto [tx, rx] = rt::make_watch(false);
  auto rx2 = rx;
  auto fut = asio::co_spawn(strand, [](rt::WatchReceiver<bool> rx) -> asio::awaitable<bool> {
    co_return co_await rx.changed();
  }(rx2), asio::use_future);
  std::this_thread::sleep_for(20ms);
  tx.send(true);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(rx.value());

  auto fut2 = asio::co_spawn(strand, [](rt::WatchReceiver<bool> rx) -> asio::awaitable<bool> {
    // Marks the value true as seen, so that changed() has to wait; otherwise it could return at
    // once for the earlier send.
    rx.borrow_and_update();
    co_return co_await rx.changed();
  }(rx), asio::use_future);
  std::this_thread::sleep_for(20ms);
  // Asks without waiting: a timeout means the coroutine is still suspended.
  EXPECT_EQ(fut2.wait_for(0ms), std::future_status::timeout);
  tx.reset();
  ASSERT_EQ(fut2.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut2.get());  // woke up: the last sender is gone
  EXPECT_TRUE(rx.value());   // but the value stays the last one sent
}

TEST_F(RtTest, BlockingJobResultAndFailure) {
  auto v = run_on(strand, [](rt::Runtime& r) -> asio::awaitable<int> {
    co_return co_await rt::spawn_blocking(r.blocking_pool(), [] { return 41 + 1; });
  }(runtime));
  EXPECT_EQ(v, 42);
  EXPECT_THROW(run_on(strand, [](rt::Runtime& r) -> asio::awaitable<int> {
                 // The return type is spelled out because a lambda that only throws would be
                 // deduced to return void. The waiter gets JobFailed for the job's runtime_error.
                 co_return co_await rt::spawn_blocking(r.blocking_pool(), []() -> int { throw std::runtime_error("x"); });
               }(runtime)),
               rt::JobFailed);
}

TEST(RuntimeShutdown, PendingWaitsOnOneQueueAreDroppedWithoutDeadlock) {
  // When the runtime goes, its pending work is destroyed. Dropping the task
  // that holds the last sender wakes the receiver's wait, which is destroyed
  // at once too and drops the receiver of the same queue: the queue must not
  // still hold its lock then.
  auto done = std::async(std::launch::async, [] {
    // Lives inside the async job, so its destructor, the step under test, runs on that thread and
    // can be timed from outside.
    rt::Runtime r(2, 1);
    auto [tx, rx] = rt::make_queue<int>(1);
    rt::spawn_detached(r.make_strand(), [](rt::Receiver<int> rx) -> asio::awaitable<void> {
      co_await rx.recv();
    }(std::move(rx)));
    rt::spawn_detached(r.make_strand(), [](rt::Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(30s);
      tx.try_send(1);
    }(std::move(tx)));
    // Time for both coroutines to suspend. The runtime then goes long before the 30 s timer fires,
    // so the try_send is not reached.
    std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(PoisonableMutex, HolderLeavingByExceptionBreaksTheLock) {
  rt::PoisonableMutex<int> m(1);
  // The temporary guard unlocks at the end of this statement, so the next lock() does not block.
  // An ordinary release leaves the mutex unpoisoned.
  EXPECT_FALSE(m.lock().poisoned());
  try {
    // Destroyed while the exception unwinds the block, which is what poisons the mutex.
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);  // readers still see the value
}

}  // namespace

TEST(FrameBuffers, FrameSizedBlocksAreRecycledAcrossThreadsAndTheIdleOnesAreBounded) {
  using nebu::rt::ByteBuffer;
  namespace d = nebu::rt::detail;
  // A buffer of a frame's size given up on another thread comes back for the
  // next one, whichever way it was sized; other sizes are left to the heap.
  std::vector<ByteBuffer> held;  // whatever is idle now stays out of the way
  while (d::idle_frame_blocks() > 0) held.emplace_back(32 * 1024);
  // Kept only to compare addresses; the buffer behind it is gone by then and must not be read.
  const std::uint8_t* first = nullptr;
  std::thread([&] {
    ByteBuffer b(32 * 1024 + 10);
    first = b.data();
  }).join();
  ByteBuffer again;
  // 32832 bytes here against 32778 on the other thread: different sizes, yet both are served by
  // the same block.
  again.reserve(32 * 1024 + 64);
  EXPECT_EQ(again.data(), first);
  again.clear();
  // Taken after clear(), so whatever that did to the block is already in the count.
  const std::size_t idle_before = d::idle_frame_blocks();
  { ByteBuffer small(100), large(64 * 1024); }
  EXPECT_EQ(d::idle_frame_blocks(), idle_before);

  // Many at once: only FRAME_BLOCKS_KEPT of them stay when all are given up,
  // and the bytes of a recycled buffer are its own (no sharing).
  held.clear();
  std::vector<ByteBuffer> many;
  // More blocks than may stay idle, all alive at once, so 40 of them are too many when they are
  // given up.
  for (std::size_t i = 0; i < d::FRAME_BLOCKS_KEPT + 40; ++i) {
    many.emplace_back(32 * 1024);
    std::fill(many.back().begin(), many.back().end(), static_cast<std::uint8_t>(i));
  }
  // Checked only after all buffers are filled: had two neighbours shared memory, the later fill
  // would have overwritten the earlier one's number.
  for (std::size_t i = 0; i < many.size(); ++i)
    ASSERT_EQ(many[i][i % many[i].size()], static_cast<std::uint8_t>(i)) << i;
  many.clear();
  EXPECT_EQ(d::idle_frame_blocks(), d::FRAME_BLOCKS_KEPT);
}

TEST(IoStrand, IsMadeOnTheIoContextBeneathAnyStrands) {
  asio::io_context io;
  // Two strands, each behind a type-erased executor, lie between this and the io_context; all have
  // to be peeled off.
  asio::any_io_executor nested = asio::make_strand(asio::any_io_executor(asio::make_strand(io)));
  auto s = nebu::rt::make_io_strand(nested);
  EXPECT_TRUE(s.get_inner_executor() == io.get_executor());
  // It fits an any_io_executor as it is (no shared wrapper in between).
  asio::any_io_executor erased = s;
  // target() gives a pointer only if the stored type is exactly the one asked for.
  EXPECT_NE(erased.target<nebu::rt::IoStrand>(), nullptr);
  asio::thread_pool pool(1);
  // No io_context lies beneath a thread pool, so there is nothing to make the strand on.
  EXPECT_THROW(nebu::rt::make_io_strand(pool.get_executor()), std::invalid_argument);
}
