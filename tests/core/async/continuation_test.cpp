/*
 * Tests withContinuation and withTaskCancellationHandler. A continuation handed to a callback must
 * resume its task exactly once, however many threads race to resume or cancel it. A continuation
 * dropped without being resumed fails the task with BrokenContinuationError, and a callback that
 * throws before resuming fails the await with its own exception. Racers run on detached threads
 * and report through a shared Tally, so each test waits for all their attempts before it reads the
 * counts. Resuming or dropping the continuation after the executor is destroyed must leave the
 * task unfinished without harm.
 */
#include "core/async/continuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/async/event_loop.h"
#include "core/async/manual_executor.h"
#include "core/async/task_cancellation_handler.h"
#include "core/async/task_handle.h"
#include "tests/support/abandoned_tasks.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Resumers that run on threads of their own count their wins and their finished attempts.
struct Tally {
  // Counts resumes that returned true; the tests expect exactly one per round.
  std::atomic<int> wins{0};
  // Raised after the resume attempt, whether it won or lost. Once it reaches the number of racers,
  // no racer touches the continuation again.
  std::atomic<int> attempts{0};

  // The resumers are detached; they may finish well after the task, on a loaded machine.
  bool waitForAttempts(int count) const {
    // A generous ceiling: returning false lets the caller's ASSERT fail instead of hanging the
    // test.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (attempts.load() < count) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

Task<int> raceTwoResumers(std::shared_ptr<Tally> tally) {
  // Each racer holds its own copy of the continuation, and the test expects only one of the
  // copies' resume calls to return true.
  auto startRacers = [tally](Continuation<int> continuation) {
    auto racer = [tally, continuation](int value) {
      if (continuation.resume(value)) tally->wins.fetch_add(1);
      tally->attempts.fetch_add(1);
    };
    // The values 1 and 2 show which racer won.
    std::thread(racer, 1).detach();
    std::thread(racer, 2).detach();
  };
  co_return co_await withContinuation<int>(std::move(startRacers));
}

TEST(ContinuationTest, TwoThreadsRacingResumeItExactlyOnce) {
  // 200 rounds give a double resume many chances to show up.
  for (int round = 0; round < 200; ++round) {
    EventLoop loop;
    auto tally = std::make_shared<Tally>();
    const int value = runBlocking(loop, raceTwoResumers(tally));
    EXPECT_TRUE(value == 1 || value == 2);
    // The task can finish as soon as the first racer resumes it, so both racers must be done
    // before wins is read.
    ASSERT_TRUE(tally->waitForAttempts(2));
    EXPECT_EQ(tally->wins.load(), 1) << "round " << round;
  }
}

// Adds the continuation the cancel handler needs. It is guarded by the mutex because the start
// callback and the cancel handler run on different threads.
struct Race : Tally {
  std::mutex mutex;
  std::optional<Continuation<int>> continuation;
};

Task<int> startWorker(std::shared_ptr<Race> race) {
  auto start = [race](Continuation<int> continuation) {
    {
      std::lock_guard lock(race->mutex);
      // Stored before the worker starts, so a cancel that comes later finds it. A cancel that runs
      // earlier sees it empty, resumes nothing, and leaves the win to the worker.
      race->continuation = continuation;
    }
    std::thread([race, continuation] {
      if (continuation.resume(42)) race->wins.fetch_add(1);
      race->attempts.fetch_add(1);
    }).detach();
  };
  co_return co_await withContinuation<int>(std::move(start));
}

Task<int> workerRacingCancel(std::shared_ptr<Race> race) {
  auto onCancel = [race] {
    std::lock_guard lock(race->mutex);
    // Resuming with CancellationError competes with the worker's resume(42), and only the call
    // that returns true counts as a win.
    if (race->continuation && race->continuation->resumeThrowing(CancellationError()))
      race->wins.fetch_add(1);
  };
  co_return co_await withTaskCancellationHandler(startWorker(race), onCancel);
}

TEST(ContinuationTest, WorkerCompletionRacingCancelHasExactlyOneWinner) {
  int cancelledRounds = 0;
  for (int round = 0; round < 200; ++round) {
    EventLoop loop;
    auto race = std::make_shared<Race>();
    // The canceller thread races the loop, so the cancel may land before the task starts, while
    // the worker runs, or after it resumed.
    auto handle = spawn(loop, workerRacingCancel(race));
    std::thread canceller([handle] { handle.cancel(); });
    // Stops the loop once the handle settles, whichever way, and swallows the cancellation so that
    // the loop.stop call is still reached.
    auto waiter = spawn(loop, [handle, &loop]() -> Task<> {
      try {
        co_await handle.value();
      } catch (...) {
      }
      loop.stop();
    });
    loop.run();
    canceller.join();
    ASSERT_TRUE(race->waitForAttempts(1));  // the worker's; the cancel's is over by now
    EXPECT_EQ(race->wins.load(), 1) << "round " << round;
    // Either outcome is allowed: 42 when the worker won, CancellationError when the cancel did.
    try {
      EXPECT_EQ(handle.result(), 42);
    } catch (const CancellationError&) {
      ++cancelledRounds;
    }
  }
  SUCCEED() << cancelledRounds << " rounds won by the cancel";
}

Task<int> awaitDropped() {
  // Discards the continuation without resuming it.
  auto drop = [](Continuation<int>) {};
  co_return co_await withContinuation<int>(drop);
}

TEST(ContinuationTest, DroppedContinuationResumesItsTaskWithAnError) {
  ManualExecutor executor;
  auto handle = spawn(executor, awaitDropped());
  executor.runUntilIdle();
  // The dropped continuation alone finishes the task; nothing else resumes it.
  ASSERT_TRUE(handle.isDone());
  EXPECT_THROW(handle.result(), BrokenContinuationError);
}

Task<int> readCount(std::shared_ptr<int> calls) { co_return *calls; }

Task<int> handlerAlreadyCancelled(std::shared_ptr<int> calls) {
  auto onCancel = [calls] { ++*calls; };
  co_return co_await withTaskCancellationHandler(readCount(calls), onCancel);
}

TEST(ContinuationTest, CancellationHandlerRunsAtOnceWhenAlreadyCancelled) {
  ManualExecutor executor;
  auto calls = std::make_shared<int>(0);
  auto handle = spawn(executor, handlerAlreadyCancelled(calls));
  // Cancelled before the executor runs the task, so the handler is installed on a task that is
  // already cancelled.
  handle.cancel();
  executor.runUntilIdle();
  EXPECT_EQ(handle.result(), 1);  // the handler ran before the operation read the count
  // A second cancel on a finished task does not run the handler again.
  handle.cancel();
  EXPECT_EQ(*calls, 1);
}

Task<int> throwBeforeResuming() {
  // Throws without ever resuming, as when a worker thread cannot be started.
  auto fail = [](Continuation<int>) { throw std::runtime_error("cannot start a thread"); };
  co_return co_await withContinuation<int>(fail);
}

Task<int> resumeThenThrow() {
  auto fail = [](Continuation<int> continuation) {
    // This resume has already settled the await, so the exception thrown after it does not replace
    // the value.
    continuation.resume(5);
    throw std::runtime_error("too late");
  };
  co_return co_await withContinuation<int>(fail);
}

TEST(ContinuationTest, BodyThatThrowsBeforeResumingFailsTheAwaitWithItsOwnError) {
  ManualExecutor executor;
  auto failed = spawn(executor, throwBeforeResuming());
  auto resumed = spawn(executor, resumeThenThrow());
  executor.runUntilIdle();
  ASSERT_TRUE(failed.isDone());
  try {
    failed.result();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start a thread");
  }
  ASSERT_TRUE(resumed.isDone());
  EXPECT_EQ(resumed.result(), 5);  // a resume before the throw wins
}

Task<int> awaitKept(std::shared_ptr<std::optional<Continuation<int>>> kept) {
  auto keep = [kept](Continuation<int> continuation) { *kept = continuation; };
  co_return co_await withContinuation<int>(keep);
}

TEST(ContinuationTest, ResumingOrDroppingAfterTheExecutorIsGoneIsHarmless) {
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "dropped");
    AbandonedTasksScope abandoned;
    auto kept = std::make_shared<std::optional<Continuation<int>>>();
    std::optional<ManualExecutor> executor(std::in_place);
    auto handle = spawn(*executor, awaitKept(kept));
    executor->runUntilIdle();
    ASSERT_TRUE(kept->has_value());
    // Destroys the executor while the task is suspended on the kept continuation.
    executor.reset();
    // From another thread, as a worker or a network thread would.
    std::thread([kept, resume] {
      if (resume) {
        // The resume still reports a win, even though no executor is left to run the task.
        EXPECT_TRUE((*kept)->resume(1));
      }
      kept->reset();
    }).join();
    // In both cases the task never runs to its end.
    EXPECT_FALSE(handle.isDone());
  }
}

}  // namespace
}  // namespace vz
