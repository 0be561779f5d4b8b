/*
 * Tests the executor that runs posted work, timers and tasks on the Qt GUI thread. Work is queued
 * by post or postAt, from any thread, and runs only once runQtUntil spins the event loop. The
 * tests check ordering (posts in post order, timers by deadline then arming order), thread
 * affinity, cancellation, discarding of queued work and that the executor keeps working
 * afterwards.
 */
#include "app/ui/qt_executor.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/sleep.h"
#include "core/async/task.h"
#include "core/async/task_handle.h"
#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::qtApp;
using test::runQtUntil;

TEST(QtExecutor, RunsPostsInOrderOnTheGuiThread) {
  qtApp();
  QtExecutor executor;
  std::vector<int> order;
  bool onGuiThread = true;
  // Posting happens with the event loop idle, so nothing can run until runQtUntil below.
  for (int i = 0; i < 100; ++i) {
    executor.post([&, i] {
      order.push_back(i);
      onGuiThread = onGuiThread && QThread::currentThread() == qtApp().thread();
    });
  }
  EXPECT_TRUE(order.empty()) << "post never runs work inline";
  ASSERT_TRUE(runQtUntil([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(onGuiThread);
}

// Four threads each post 500 items and arm one timer 20 ms ahead; posts from different threads may
// interleave, but each thread's own numbers must arrive in order.
TEST(QtExecutor, PostsAndTimersFromOtherThreadsRunOnTheGuiThreadInEachThreadsOrder) {
  qtApp();
  QtExecutor executor;
  constexpr int kThreads = 4;
  constexpr int kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> timersRun{0};
  std::atomic<bool> offThread{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        executor.post([&, t, i] {
          if (QThread::currentThread() != qtApp().thread()) offThread = true;
          // seen is touched only from the GUI thread, so it needs no lock; offThread and timersRun
          // are atomic because a fault would write them from elsewhere.
          seen[t].push_back(i);
        });
      }
      executor.postAt(executor.uptime() + 20ms, [&] {
        if (QThread::currentThread() != qtApp().thread()) offThread = true;
        ++timersRun;
      });
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(runQtUntil([&] {
    int total = 0;
    for (const auto& s : seen) total += static_cast<int>(s.size());
    return total == kThreads * kPosts && timersRun == kThreads;
  }));
  EXPECT_FALSE(offThread);
  for (const auto& s : seen) {
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(s[i], i);
  }
}

TEST(QtExecutor, TimersRunByDeadlineThenArmingOrderAndCancelledOnesNever) {
  qtApp();
  QtExecutor executor;
  std::vector<std::string> order;
  const auto base = executor.uptime();
  executor.postAt(base + 60ms, [&] { order.push_back("late"); });
  executor.postAt(base + 30ms, [&] { order.push_back("early-1"); });
  executor.postAt(base + 30ms, [&] { order.push_back("early-2"); });
  // Cancelling once returns true; a second cancel of the same id finds nothing and returns false.
  const TimerId cancelled = executor.postAt(base + 10ms, [&] { order.push_back("cancelled"); });
  // An earlier deadline armed after a later one must pull the wake-up forward.
  executor.postAt(base + 1ms, [&] { order.push_back("first"); });
  EXPECT_TRUE(executor.cancelTimer(cancelled));
  EXPECT_FALSE(executor.cancelTimer(cancelled));
  ASSERT_TRUE(runQtUntil([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "early-1", "early-2", "late"}));
  EXPECT_GE(executor.uptime() - base, 60ms) << "no timer runs before its deadline";
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

// The timer re-arms itself due at once; if due timers ran in a loop without returning to the event
// loop, the posted work would starve. The 1000 cap ends that case instead of hanging, and rearms
// below 1000 shows the post ran first.
TEST(QtExecutor, ATimerThatArmsADueTimerLetsPostedWorkRun) {
  qtApp();
  QtExecutor executor;
  int rearms = 0;
  bool posted = false;
  std::function<void()> again = [&] {
    if (++rearms < 1000 && !posted) executor.postAt(executor.uptime(), again);
  };
  executor.postAt(executor.uptime(), again);
  executor.post([&] { posted = true; });
  ASSERT_TRUE(runQtUntil([&] { return posted; }));
  EXPECT_LT(rearms, 1000);
  // Lets the last re-armed timer run before the executor goes out of scope; its result is not
  // checked.
  runQtUntil([&] { return executor.pendingTimers() == 0; });
}

// Calls `onDestroyed` when the last copy of the work holding it is destroyed.
struct DestructionHook {
  // Copies of the work share the hook through a shared_ptr, so the destructor runs once, when the
  // last copy goes.
  explicit DestructionHook(std::function<void()> fn) : onDestroyed(std::move(fn)) {}
  ~DestructionHook() { onDestroyed(); }
  std::function<void()> onDestroyed;
};

TEST(QtExecutor, DiscardingDropsQueuedWorkAndWhatItsDestructionQueues) {
  qtApp();
  QtExecutor executor;
  int ran = 0;
  // Work whose destruction posts and arms more, as a task's frame may when it is dropped.
  auto queueMore = [&] {
    executor.post([&] { ++ran; });
    executor.postAt(executor.uptime(), [&] { ++ran; });
  };
  // After hook.reset() the posted lambda holds the only copy, so discarding it runs queueMore.
  auto hook = std::make_shared<DestructionHook>(queueMore);
  executor.post([&ran, hook] { ++ran; });
  executor.postAt(executor.uptime() + 1ms,
                  [&ran, hook = std::make_shared<DestructionHook>(queueMore)] { ++ran; });
  hook.reset();

  // Destroying the dropped work posts and arms more; that must be dropped as well, leaving no
  // timer.
  executor.discardPending();
  EXPECT_EQ(executor.pendingTimers(), 0u);
  bool later = false;
  // The 50 ms wait gives any work that escaped the discard a chance to run, so ran staying 0
  // proves none did.
  executor.postAt(executor.uptime() + 50ms, [&] { later = true; });
  ASSERT_TRUE(runQtUntil([&] { return later; })) << "the executor still works afterwards";
  EXPECT_EQ(ran, 0);
}

// The sleep is driven by the executor the task is spawned on.
Task<int> sleepThenAnswer() {
  co_await sleep(20ms);
  co_return 42;
}

TEST(QtExecutor, RunsTasksWithSleepsAndCancellation) {
  qtApp();
  QtExecutor executor;
  const auto started = executor.uptime();
  auto answer = spawn(executor, sleepThenAnswer());
  auto cancelled = spawn(executor, sleepThenAnswer());
  // Cancelled before the event loop runs, so the task never gets past its sleep.
  cancelled.cancel();
  ASSERT_TRUE(runQtUntil([&] { return answer.isDone() && cancelled.isDone(); }));
  EXPECT_EQ(answer.result(), 42);
  EXPECT_GE(executor.uptime() - started, 20ms);
  EXPECT_THROW(cancelled.result(), CancellationError);
  // The cancelled task's sleep leaves no timer armed.
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

}  // namespace
}  // namespace vz
