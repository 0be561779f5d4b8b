/*
 * Tests what a TaskHandle does and does not control. Dropping or replacing a handle leaves its
 * task running, and awaiting a handle yields the task's value without cancelling the task. A task
 * that holds an object weakly ends once the object is gone. Every test runs on a ManualExecutor
 * whose virtual clock is advanced past the sleeps.
 */
#include "core/async/task_handle.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/async/manual_executor.h"
#include "core/async/sleep.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

Task<int> countTicks(std::shared_ptr<int> ticks) {
  for (int i = 0; i < 3; ++i) {
    co_await sleep(1s);
    ++*ticks;
  }
  co_return *ticks;
}

TEST(TaskHandleTest, DroppingOrReplacingAHandleNeitherCancelsNorDestroysTheTask) {
  ManualExecutor executor;
  auto ticks = std::make_shared<int>(0);
  TaskHandle<int> kept = spawn(executor, countTicks(ticks));
  {
    TaskHandle<int> dropped = spawn(executor, countTicks(ticks));
    // Neither task is stopped: each ticks 3 times, 6 in all, and no timer is left behind.
    kept = TaskHandle<int>();  // replaced: the first task runs on
  }
  executor.advance(10s);
  EXPECT_EQ(*ticks, 6);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

struct Model {
  int polls = 0;
};

// Holds the model weakly; locks it only in a block that ends before the next await.
Task<int> pollWhileAlive(std::weak_ptr<Model> weakModel) {
  int loops = 0;
  for (;;) {
    {
      // The strong reference ends with this block, so the task never keeps the model alive across
      // a sleep.
      auto model = weakModel.lock();
      if (!model) co_return loops;
      ++model->polls;
    }
    ++loops;
    co_await sleep(2s);
  }
}

TEST(TaskHandleTest, LoopHoldingAnObjectWeaklyEndsOnceItIsGone) {
  ManualExecutor executor;
  auto model = std::make_shared<Model>();
  auto handle = spawn(executor, pollWhileAlive(model));
  // Polls at 0, 2 and 4 s.
  executor.advance(5s);
  EXPECT_EQ(model->polls, 3);
  model.reset();
  // The wake at 6 s finds the model gone, and the task returns the 3 loops it completed.
  executor.advance(2s);
  ASSERT_TRUE(handle.isDone());
  EXPECT_EQ(handle.result(), 3);
}

TEST(TaskHandleTest, AwaitingAHandleYieldsTheValueWithoutCancellingIt) {
  ManualExecutor executor;
  auto ticks = std::make_shared<int>(0);
  auto counter = spawn(executor, countTicks(ticks));
  // Awaits the value through a copy of the handle; the counter keeps running undisturbed.
  auto waiter = spawn(executor, [counter]() -> Task<int> { co_return co_await counter.value(); });
  executor.advance(3s);
  ASSERT_TRUE(waiter.isDone());
  EXPECT_EQ(waiter.result(), 3);
  EXPECT_FALSE(counter.isCancelled());
}

}  // namespace
}  // namespace vz
