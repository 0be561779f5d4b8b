// What a running task carries: its executor and its cancellation. Children share their parent's.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <stop_token>

#include "core/async/executor.h"

namespace vz {

/// Thrown by cancellation checks and by waits of a cancelled task.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancellationError"; }
};

/// True when the running task has been cancelled; false outside any task.
bool isCancelled() noexcept;

/// Throws `CancellationError` when the running task has been cancelled.
void checkCancellation();

/// The executor of the running task (its clocks, its timers). Only inside a task.
Executor& currentExecutor() noexcept;

namespace detail {

/// Shared by a spawned task and every child it awaits.
struct TaskContext : std::enable_shared_from_this<TaskContext> {
  explicit TaskContext(Executor& e) : executor(&e), liveness(e.liveness()) {}
  Executor* executor;                          // on the executor's own thread only
  std::shared_ptr<ExecutorLiveness> liveness;  // for posts from anywhere else
  std::stop_source stop;
};

/// The context of the coroutine running on this thread, or null outside a task.
TaskContext* currentContext() noexcept;

/// Resumes `h` with `context` as the running task's context; restores the previous one after.
void resumeIn(TaskContext* context, std::coroutine_handle<> h);

/// Posts the resumption of `h` in `context` to the context's executor. Any thread. Once the
/// executor is gone, nothing is posted: the task can no longer run, and its frame is abandoned.
void postResume(std::shared_ptr<TaskContext> context, std::coroutine_handle<> h);

}  // namespace detail
}  // namespace vz
