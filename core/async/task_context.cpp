/*
 * Tracks which task's context is running on each thread through a thread-local pointer, which the
 * cancellation checks and `currentExecutor` read and `resumeIn` sets around each resumption.
 */
#include "core/async/task_context.h"

#include <cassert>

namespace vz {
namespace {
thread_local detail::TaskContext* tCurrent = nullptr;
}  // namespace

bool isCancelled() noexcept { return tCurrent != nullptr && tCurrent->stop.stop_requested(); }

void checkCancellation() {
  if (isCancelled()) throw CancellationError();
}

Executor& currentExecutor() noexcept {
  assert(tCurrent != nullptr && "no task is running on this thread");
  return *tCurrent->executor;
}

namespace detail {

TaskContext* currentContext() noexcept { return tCurrent; }

void resumeIn(TaskContext* context, std::coroutine_handle<> h) {
  TaskContext* previous = tCurrent;
  tCurrent = context;
  h.resume();
  // Restoring the previous pointer keeps an outer task's context in place when resumptions nest.
  tCurrent = previous;
}

void postResume(std::shared_ptr<TaskContext> context, std::coroutine_handle<> h) {
  auto liveness = context->liveness;
  // The posted closure owns the context, so it stays alive until the resumption runs or the post
  // is dropped.
  liveness->post([context = std::move(context), h] { resumeIn(context.get(), h); });
}

}  // namespace detail
}  // namespace vz
