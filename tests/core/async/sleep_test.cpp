#include "core/async/sleep.h"

#include <gtest/gtest.h>

#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

Task<> sleepLong() { co_await sleep(3600s); }

TEST(SleepTest, CancelWhileSleepingThrowsAtOnceAndDisarmsTheTimer) {
  ManualExecutor executor;
  auto handle = spawn(executor, sleepLong());
  executor.runUntilIdle();
  ASSERT_EQ(executor.pendingTimers(), 1u);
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
  seen.cancel();
  slept.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(seen.result());
  EXPECT_THROW(slept.result(), CancellationError);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

Task<int> pollUntilDeadline(Executor* executor) {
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
  executor.jumpWallClock(-24h);
  EXPECT_EQ(executor.uptime(), uptimeBefore);
  EXPECT_EQ(executor.wallNow(), wallBefore - 24h);

  const auto realStart = std::chrono::steady_clock::now();
  executor.advance(200s);
  const auto realElapsed = std::chrono::steady_clock::now() - realStart;

  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.result(), 75);  // polls at 0, 2, ..., 148 s
  EXPECT_LT(realElapsed, 1s);
}

}  // namespace
}  // namespace vz
