#include "core/async/run_on_worker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/async/event_loop.h"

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

}  // namespace
}  // namespace vz
