// sleep: a cancellable wait on the executor's uptime clock.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>

#include "core/async/task_context.h"

namespace vz {

namespace detail {
struct SleepState;
}

/// Awaitable returned by `sleep`.
class SleepAwaiter {
 public:
  explicit SleepAwaiter(std::chrono::nanoseconds duration) : duration_(duration) {}
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const;

 private:
  std::chrono::nanoseconds duration_;
  std::shared_ptr<detail::SleepState> state_;
};

/// Resumes once the executor's uptime has advanced by `duration` (a duration beyond the end of
/// the clock, such as `nanoseconds::max()`, never elapses). Throws `CancellationError`
/// at once, with the timer disarmed, when the task is or gets cancelled. Only inside a task.
inline SleepAwaiter sleep(std::chrono::nanoseconds duration) { return SleepAwaiter(duration); }

}  // namespace vz
