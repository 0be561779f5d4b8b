/*
 * Tests sleep on ManualExecutor, whose virtual clock moves only when told, and on the real
 * EventLoop. Cancelling a sleep ends it at once and disarms its timer, and sleeps follow uptime
 * rather than the wall clock. A sleep of the largest duration lasts until it is cancelled, and a
 * due timer is not starved by tasks that keep posting work. Each test spawns tasks, runs the
 * executor until idle or advances it, and then reads the outcome through the handles.
 */
#include "core/async/sleep.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

#include "core/async/continuation.h"
#include "core/async/event_loop.h"
#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "tests/support/abandoned_tasks.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

Task<> sleepLong() { co_await sleep(3600s); }

TEST(SleepTest, CancelWhileSleepingThrowsAtOnceAndDisarmsTheTimer) {
  ManualExecutor executor;
  auto handle = spawn(executor, sleepLong());
  executor.runUntilIdle();
  // The sleep has armed exactly one timer.
  ASSERT_EQ(executor.pendingTimers(), 1u);
  // Recorded to show that the cancel does not advance the clock to the timer's deadline.
  const Uptime before = executor.uptime();

  handle.cancel();
  executor.runUntilIdle();

  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.result(), CancellationError);
  EXPECT_EQ(executor.uptime(), before);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

Task<bool> childSeesCancellation() { co_return isCancelled(); }

Task<bool> parentOfChild() { co_return co_await childSeesCancellation(); }

TEST(SleepTest, CancelBeforeStartIsSeenInsideAnAwaitedChildAndBySleep) {
  ManualExecutor executor;
  auto seen = spawn(executor, parentOfChild());
  auto slept = spawn(executor, sleepLong());
  // Both tasks are cancelled before the executor ever runs them. The awaited child still sees the
  // cancellation, and the sleep throws and leaves no timer behind.
  seen.cancel();
  slept.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(seen.result());
  EXPECT_THROW(slept.result(), CancellationError);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

Task<int> pollUntilDeadline(Executor* executor) {
  // The deadline is in uptime, so the wall clock jump below does not move it.
  const Uptime deadline = executor->uptime() + 150s;
  int polls = 0;
  while (executor->uptime() < deadline) {
    ++polls;
    co_await sleep(2s);
  }
  co_return polls;
}

TEST(SleepTest, UptimeDeadlineLoopRunsOnVirtualTimeAndIgnoresWallClockJumps) {
  ManualExecutor executor;
  auto handle = spawn(executor, pollUntilDeadline(&executor));
  executor.runUntilIdle();
  const Date wallBefore = executor.wallNow();
  const Uptime uptimeBefore = executor.uptime();
  // Moves only the wall clock back a day; uptime stays where it was.
  executor.jumpWallClock(-24h);
  EXPECT_EQ(executor.uptime(), uptimeBefore);
  EXPECT_EQ(executor.wallNow(), wallBefore - 24h);

  const auto realStart = std::chrono::steady_clock::now();
  // Fires timers as virtual time passes. The loop sleeps 2 s between polls and stops once uptime
  // reaches 150 s.
  executor.advance(200s);
  const auto realElapsed = std::chrono::steady_clock::now() - realStart;

  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.result(), 75);  // polls at 0, 2, ..., 148 s
  EXPECT_LT(realElapsed, 20s);     // 200 s in real time would not be virtual time
}

TEST(SleepTest, CancellingASleeperAfterItsExecutorIsGoneIsHarmless) {
  AbandonedTasksScope abandoned;
  std::optional<ManualExecutor> executor(std::in_place);
  auto handle = spawn(*executor, sleepLong());
  executor->runUntilIdle();
  executor.reset();
  // Cancelling after the executor is destroyed leaves the task unfinished.
  handle.cancel();
  EXPECT_FALSE(handle.isDone());
}

// The largest nanosecond count, whose deadline lies beyond the clock's range.
Task<> sleepForever() { co_await sleep(std::chrono::nanoseconds::max()); }

TEST(SleepTest, SleepBeyondTheEndOfTheClockLastsUntilCancelled) {
  ManualExecutor executor;
  auto handle = spawn(executor, sleepForever());
  // A hundred years of virtual time do not wake it; only the cancel ends it.
  executor.advance(24h * 365 * 100);
  EXPECT_FALSE(handle.isDone());
  handle.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.result(), CancellationError);

  // The real loop waits on such a deadline too, and still wakes for the cancellation.
  EventLoop loop;
  auto sleeper = spawn(loop, sleepForever());
  // The cancel comes from another task on the same loop, so the loop must wake from this far-off
  // deadline to deliver it.
  auto canceller = spawn(loop, [sleeper]() -> Task<> {
    sleeper.cancel();
    try {
      co_await sleeper.value();
    } catch (const CancellationError&) {
    }
  });
  runBlocking(loop, canceller.value());
  EXPECT_THROW(sleeper.result(), CancellationError);
}

struct Race {
  bool armed = false;
  bool woken = false;
  int yieldsWhileDue = 0;  // yields between arming the timer and its firing
};

Task<> wakeAfterZero(std::shared_ptr<Race> race) {
  race->armed = true;
  co_await sleep(0s);  // due at once
  race->woken = true;
}

// Yields through its continuation, which puts it at the back of the queue each time.
Task<> yieldUntilWoken(std::shared_ptr<Race> race, int limit) {
  auto resumeAtOnce = [](Continuation<void> continuation) { continuation.resume(); };
  for (int i = 0; i < limit && !race->woken; ++i) {
    co_await withContinuation<void>(resumeAtOnce);
    // Counts only the yields that ran while the zero sleep was armed but had not yet fired.
    if (race->armed && !race->woken) ++race->yieldsWhileDue;
  }
}

TEST(SleepTest, DueTimerRunsWithinABatchOfWorkThatKeepsPostingWork) {
  // Bounds the yielder, so a starved timer ends the test with a failure instead of hanging it.
  constexpr int kLimit = 20'000;
  {
    ManualExecutor executor;
    auto race = std::make_shared<Race>();
    auto yielder = spawn(executor, yieldUntilWoken(race, kLimit));
    auto sleeper = spawn(executor, wakeAfterZero(race));
    executor.runUntilIdle();
    EXPECT_TRUE(race->woken);
    // At most two yields may pass before the due timer runs, so due timers are checked within a
    // batch of queued work and not only once the queue is empty.
    EXPECT_LE(race->yieldsWhileDue, 2) << "the timer waited behind the yields";
  }
  {
    EventLoop loop;
    auto race = std::make_shared<Race>();
    auto yielder = spawn(loop, yieldUntilWoken(race, kLimit));
    auto sleeper = spawn(loop, wakeAfterZero(race));
    // Runs until the yielder ends, either because it saw woken or because it reached the limit.
    runBlocking(loop, yielder.value());
    EXPECT_TRUE(race->woken);
    EXPECT_LE(race->yieldsWhileDue, 2) << "the timer waited behind the yields";
  }
}

}  // namespace
}  // namespace vz
