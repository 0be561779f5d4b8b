// The executor is the main actor: every coroutine of the client runs on one executor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/types.h"

namespace vz {

using TimerId = std::uint64_t;

class Executor;

/// Whether an executor still exists, for work that may outlive it (a worker thread, a
/// cancellation from another thread). Shared by the executor and everything that may post to it
/// late; the executor ends it as its destruction begins.
class ExecutorLiveness {
 public:
  explicit ExecutorLiveness(Executor* executor) : executor_(executor) {}

  /// Posts `fn` when the executor still exists; otherwise drops it (outside any lock) and
  /// returns false. Any thread.
  bool post(std::function<void()> fn);

  /// Waits for posts in progress; every later `post` is dropped. Called by the executor.
  void end() noexcept;

 private:
  std::mutex mutex_;
  Executor* executor_;
};

/// A serial executor with two clocks. All members may be called from any thread, but only while
/// the executor exists; work that may outlive it posts through `liveness()` instead.
class Executor {
 public:
  Executor();
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  /// Runs `fn` on the executor's thread after everything posted before it (FIFO).
  virtual void post(std::function<void()> fn) = 0;

  /// Runs `fn` on the executor's thread once `uptime()` reaches `deadline`. Timers with the
  /// same deadline run in the order they were armed.
  virtual TimerId postAt(Uptime deadline, std::function<void()> fn) = 0;

  /// Disarms a timer; returns false when it already ran or was cancelled.
  virtual bool cancelTimer(TimerId id) = 0;

  /// Monotonic time: deadlines, polling and renewal intervals.
  virtual Uptime uptime() const = 0;

  /// The current date: lease expiry, handshake ages, token times.
  virtual Date wallNow() const = 0;

  /// This executor's liveness: posting through it is safe even after the executor is gone.
  const std::shared_ptr<ExecutorLiveness>& liveness() const noexcept { return liveness_; }

 protected:
  /// Implementations call this first in their destructor, before their queues go away, so that
  /// a late post from another thread is dropped instead of reaching a half-destroyed executor.
  void endLiveness() noexcept { liveness_->end(); }

 private:
  std::shared_ptr<ExecutorLiveness> liveness_;
};

/// `now + duration`, clamped to the range of `Uptime`: a wait of `nanoseconds::max()` means
/// "until cancelled", never a deadline that wrapped into the past.
Uptime saturatingDeadline(Uptime now, std::chrono::nanoseconds duration) noexcept;

}  // namespace vz
