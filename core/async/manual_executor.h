// ManualExecutor: an executor on virtual time for tests. A 150 s deadline runs in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "core/async/executor.h"
#include "core/async/timer_queue.h"

namespace vz {

/// Work runs only inside the driving calls below, on the thread that makes them. Other threads
/// may post at any time; `runUntil` waits for their posts in real time.
class ManualExecutor final : public Executor {
 public:
  /// Virtual clocks start at `wallStart` (the date) and `uptimeStart` (the uptime).
  explicit ManualExecutor(Date wallStart = Date(std::chrono::seconds(1'800'000'000)),
                          Uptime uptimeStart = std::chrono::hours(1));
  /// Posts that arrive from other threads after this begins are dropped.
  ~ManualExecutor() override;

  void post(std::function<void()> fn) override;
  TimerId postAt(Uptime deadline, std::function<void()> fn) override;
  bool cancelTimer(TimerId id) override;
  Uptime uptime() const override;
  Date wallNow() const override;

  /// Runs posted work and due timers until none is left; returns how many ran. Work runs in
  /// batches (what was queued when the batch began) with one due timer after each batch, as on
  /// `EventLoop`.
  std::size_t runUntilIdle();

  /// Moves virtual time forward by `duration`, running each timer at its own deadline, in order,
  /// with the work it posts.
  void advance(std::chrono::nanoseconds duration);

  /// Moves only the wall clock (a clock change by the user or NTP); uptime is untouched.
  void jumpWallClock(std::chrono::nanoseconds offset);

  /// Runs work as it arrives, also from other threads, until `done()` holds or `realTimeout`
  /// of real time passes without it; returns `done()`. Virtual time does not move.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realTimeout = std::chrono::seconds(10));

  std::size_t pendingTimers() const;

 private:
  bool runOne();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  TimerQueue timers_;
  Uptime uptime_;
  Date wallStart_;
  std::chrono::nanoseconds wallOffset_{0};
  Uptime uptimeStart_;
  std::size_t batchLeft_ = 0;  // work of the current batch still queued
  bool timerTurn_ = false;     // a batch just ended: a due timer goes next
};

}  // namespace vz
