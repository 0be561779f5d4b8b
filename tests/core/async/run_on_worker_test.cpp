#include "core/async/run_on_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/async/event_loop.h"
#include "core/async/task_handle.h"
#include "tests/support/abandoned_tasks.h"

namespace vz {
namespace {

Task<bool> resumesOnExecutorThread(std::thread::id executorThread) {
  const std::thread::id worker = co_await runOnWorker([] { return std::this_thread::get_id(); });
  co_return worker != executorThread&& std::this_thread::get_id() == executorThread;
}

TEST(RunOnWorkerTest, WorkRunsElsewhereAndTheTaskResumesOnTheExecutorThread) {
  EventLoop loop;
  EXPECT_TRUE(runBlocking(loop, resumesOnExecutorThread(std::this_thread::get_id())));
}

Task<int> failingWork() {
  co_return co_await runOnWorker([]() -> int { throw std::runtime_error("lookup failed"); });
}

TEST(RunOnWorkerTest, ErrorsOfTheWorkReachTheTaskUnchanged) {
  EventLoop loop;
  EXPECT_THROW(runBlocking(loop, failingWork()), std::runtime_error);
}

// `gone` is set when the worker has let go of the work, which is after it tried to resume.
Task<> slowLookup(std::shared_future<void> release, std::shared_ptr<std::promise<void>> gone) {
  std::shared_ptr<void> onGone(nullptr, [gone](void*) { gone->set_value(); });
  auto work = [release, onGone = std::move(onGone)] { release.wait(); };
  co_await runOnWorker(std::move(work));
}

TEST(RunOnWorkerTest, WorkFinishingAfterItsLoopIsGoneResumesNothing) {
  // As when the application quits during a name lookup: the task is cancelled and its loop
  // destroyed before the work ends.
  std::promise<void> release;
  auto gone = std::make_shared<std::promise<void>>();
  auto reported = gone->get_future();
  {
    AbandonedTasksScope abandoned;
    EventLoop loop;
    auto handle = spawn(loop, slowLookup(release.get_future().share(), gone));
    loop.post([&loop] { loop.stop(); });  // runs once the task waits for its worker
    loop.run();
    handle.cancel();
  }
  release.set_value();
  ASSERT_EQ(reported.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace vz
