/*
 * Drives a virtual-time executor from test code: `post` and `postAt` only enqueue under one mutex,
 * and work runs solely inside `runOne`, which `runUntilIdle`, `advance` and `runUntil` call on the
 * driving thread. `runOne` alternates batches of posted work with one due timer, tracked by
 * `batchLeft_` and `timerTurn_`. `advance` steps `uptime_` from deadline to deadline, and
 * `wallNow` derives the date from uptime plus the offset set by `jumpWallClock`.
 */
#include "core/async/manual_executor.h"

namespace vz {

ManualExecutor::ManualExecutor(Date wallStart, Uptime uptimeStart)
    : uptime_(uptimeStart), wallStart_(wallStart), uptimeStart_(uptimeStart) {}

ManualExecutor::~ManualExecutor() { endLiveness(); }

void ManualExecutor::post(std::function<void()> fn) {
  // Notified under the lock: once the work runs, the poster no longer touches this object.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  posted_.notify_all();
}

TimerId ManualExecutor::postAt(Uptime deadline, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  return timers_.arm(deadline, std::move(fn));
}

bool ManualExecutor::cancelTimer(TimerId id) {
  std::optional<std::function<void()>> disarmed;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    disarmed = timers_.disarm(id);
  }
  return disarmed.has_value();
}

Uptime ManualExecutor::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

Date ManualExecutor::wallNow() const {
  std::lock_guard lock(mutex_);
  // Example: with the defaults, after `advance(90s)` and `jumpWallClock(-30s)` the date is
  // `wallStart_` plus 60 s.
  return wallStart_ +
         std::chrono::duration_cast<Date::duration>(uptime_ - uptimeStart_ + wallOffset_);
}

bool ManualExecutor::runOne() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    // A batch just ended, so one due timer goes first; when none is due, the queue is served
    // instead.
    if (batchLeft_ == 0 && timerTurn_) {
      timerTurn_ = false;
      if (auto due = timers_.popDue(uptime_)) fn = std::move(*due);
    }
    if (!fn) {
      // A new batch takes the current queue size, so work posted during it waits: 3 queued items
      // posting 2 more run as 3, a timer turn, then 2.
      if (batchLeft_ == 0) batchLeft_ = queue_.size();
      if (batchLeft_ > 0) {
        fn = std::move(queue_.front());
        queue_.pop_front();
        timerTurn_ = --batchLeft_ == 0;
      } else if (auto due = timers_.popDue(uptime_)) {
        fn = std::move(*due);
      } else {
        return false;
      }
    }
  }
  // Runs outside the lock so the work can post, arm or cancel without deadlocking.
  fn();
  return true;
}

std::size_t ManualExecutor::runUntilIdle() {
  std::size_t count = 0;
  while (runOne()) ++count;
  return count;
}

void ManualExecutor::advance(std::chrono::nanoseconds duration) {
  Uptime target;
  {
    std::lock_guard lock(mutex_);
    target = uptime_ + duration;
  }
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      auto next = timers_.nextDeadline();
      // Timers due after `target` stay armed, and uptime lands exactly on `target`.
      if (!next || *next > target) {
        uptime_ = target;
        break;
      }
      // Example: `advance(10s)` with timers at +3 s and +7 s sets uptime to +3, runs, then +7,
      // runs, then +10; an overdue deadline never moves uptime back.
      if (*next > uptime_) uptime_ = *next;
    }
    runUntilIdle();
  }
  runUntilIdle();
}

void ManualExecutor::jumpWallClock(std::chrono::nanoseconds offset) {
  std::lock_guard lock(mutex_);
  wallOffset_ += offset;
}

bool ManualExecutor::runUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds realTimeout) {
  const auto giveUp = std::chrono::steady_clock::now() + realTimeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // Only a post wakes this wait; timers never fire here because virtual time stays put.
    if (!posted_.wait_until(lock, giveUp, [this] { return !queue_.empty(); })) {
      lock.unlock();
      return done();
    }
  }
}

std::size_t ManualExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace vz
