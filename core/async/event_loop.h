// EventLoop: a real executor that runs on the thread calling run() (tools, integration tests).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/async/executor.h"
#include "core/async/task_handle.h"
#include "core/async/timer_queue.h"

namespace vz {

/// Uptime is the monotonic clock, the date is the system clock. Nothing polls: the loop sleeps
/// until work is posted or the earliest timer falls due. Posted work runs in batches (what was
/// queued when the batch began), and one due timer runs after each batch, so work that keeps
/// posting more work delays a due timer by one batch at most.
class EventLoop final : public Executor {
 public:
  EventLoop() = default;
  /// Posts that arrive from other threads after this begins are dropped.
  ~EventLoop() override;

  void post(std::function<void()> fn) override;
  TimerId postAt(Uptime deadline, std::function<void()> fn) override;
  bool cancelTimer(TimerId id) override;
  Uptime uptime() const override;
  Date wallNow() const override;

  /// Runs work on the calling thread until `stop()`.
  void run();

  /// Makes `run()` return after the work in hand; callable from any thread and from work.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  TimerQueue timers_;
  bool stopRequested_ = false;
};

namespace detail {
template <class T>
Task<T> stopLoopAfter(Task<T> task, EventLoop* loop) {
  struct StopOnExit {
    EventLoop* loop;
    ~StopOnExit() { loop->stop(); }
  } stopOnExit{loop};
  co_return co_await std::move(task);
}
}  // namespace detail

/// Runs `task` to its end on `loop` (on the calling thread); yields its value or rethrows.
template <class T>
T runBlocking(EventLoop& loop, Task<T> task) {
  TaskHandle<T> handle = spawn(loop, detail::stopLoopAfter(std::move(task), &loop));
  loop.run();
  return handle.result();
}

}  // namespace vz
