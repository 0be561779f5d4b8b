// Costs of the coroutine runtime's basic steps.
#include <benchmark/benchmark.h>

#include "core/async/event_loop.h"
#include "core/async/manual_executor.h"
#include "core/async/sleep.h"
#include "core/async/task_handle.h"

namespace vz {
namespace {

// Finishes at once, so each iteration times only spawning a task and running it to completion on
// the executor.
Task<> empty() { co_return; }

void spawnAndCompleteEmptyTask(benchmark::State& state) {
  ManualExecutor executor;
  for (auto _ : state) {
    auto handle = spawn(executor, empty());
    executor.runUntilIdle();
    benchmark::DoNotOptimize(handle.isDone());
  }
}
BENCHMARK(spawnAndCompleteEmptyTask);

Task<int> completed() { co_return 1; }

// Awaits 1000 children in sequence in each iteration; the sum comes to 1000, and SetItemsProcessed
// counts each await as one item.
Task<long> awaitCompletedChildren(long count) {
  long sum = 0;
  for (long i = 0; i < count; ++i) sum += co_await completed();
  co_return sum;
}

void awaitCompletedChild(benchmark::State& state) {
  ManualExecutor executor;
  for (auto _ : state) {
    auto handle = spawn(executor, awaitCompletedChildren(1000));
    executor.runUntilIdle();
    benchmark::DoNotOptimize(handle.result());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(awaitCompletedChild);

Task<> sleepZeroTimes(long count) {
  // Performs 1000 zero-length sleeps per task; runBlocking drives the event loop until the task
  // ends.
  for (long i = 0; i < count; ++i) co_await sleep(std::chrono::nanoseconds(0));
}

void sleepZeroRoundTripOnEventLoop(benchmark::State& state) {
  EventLoop loop;
  for (auto _ : state) runBlocking(loop, sleepZeroTimes(1000));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(sleepZeroRoundTripOnEventLoop);

}  // namespace
}  // namespace vz

BENCHMARK_MAIN();
