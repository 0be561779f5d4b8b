/*
 * Runs posted work and deadline timers on the thread that calls run, under one mutex and condition
 * variable shared with post, postAt, cancelTimer and stop. Posted work runs in batches whose size
 * is fixed at the start of each batch, and one due timer gets a turn after each batch.
 */
#include "core/async/event_loop.h"

#include <chrono>
#include <optional>

namespace vz {

EventLoop::~EventLoop() { endLiveness(); }

void EventLoop::post(std::function<void()> fn) {
  // Notified under the lock: once the work runs, the poster no longer touches this object.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  wake_.notify_one();
}

TimerId EventLoop::postAt(Uptime deadline, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  const TimerId id = timers_.arm(deadline, std::move(fn));
  wake_.notify_one();
  return id;
}

bool EventLoop::cancelTimer(TimerId id) {
  std::optional<std::function<void()>> disarmed;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    disarmed = timers_.disarm(id);
  }
  return disarmed.has_value();
}

Uptime EventLoop::uptime() const { return std::chrono::steady_clock::now().time_since_epoch(); }

Date EventLoop::wallNow() const { return std::chrono::system_clock::now(); }

void EventLoop::run() {
  std::unique_lock lock(mutex_);
  std::size_t batchLeft = 0;  // work of the current batch still queued
  bool timerTurn = false;     // a batch just ended: a due timer goes next
  while (!stopRequested_) {
    std::function<void()> fn;
    if (batchLeft == 0 && timerTurn) {
      timerTurn = false;
      if (auto due = timers_.popDue(uptime())) fn = std::move(*due);
    }
    if (!fn) {
      // Work posted while a batch runs waits for the next batch, so work that keeps reposting
      // itself cannot starve the timers.
      if (batchLeft == 0) batchLeft = queue_.size();
      if (batchLeft > 0) {
        fn = std::move(queue_.front());
        queue_.pop_front();
        timerTurn = --batchLeft == 0;
      } else if (auto due = timers_.popDue(uptime())) {
        fn = std::move(*due);
      } else if (auto next = timers_.nextDeadline()) {
        // Uptime is steady_clock's time since its epoch, so it converts directly. A post or a new
        // timer wakes this wait early.
        wake_.wait_until(lock, std::chrono::steady_clock::time_point(*next));
        continue;
      } else {
        wake_.wait(lock);
        continue;
      }
    }
    lock.unlock();
    fn();
    // The work is destroyed before the lock is taken back, so its captures never release under the
    // mutex.
    fn = nullptr;
    lock.lock();
  }
  // Cleared on exit, so a later call to run starts over.
  stopRequested_ = false;
}

void EventLoop::stop() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  wake_.notify_one();
}

}  // namespace vz
