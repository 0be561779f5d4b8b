// The main actor of the application: the model, its tasks and the tunnel controller run on the
// Qt GUI thread through this executor.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/async/executor.h"
#include "core/async/timer_queue.h"

namespace vz {

/// Work runs on the thread that created the executor (the GUI thread), from its Qt event loop.
/// `post` and the timer calls are safe from any thread. Uptime is the monotonic clock, the date
/// the system clock. Nothing polls: one single-shot timer is armed for the earliest deadline,
/// and none while no timer is armed. Work still queued when the executor is destroyed is
/// dropped without running.
class QtExecutor final : public QObject, public Executor {
  Q_OBJECT

 public:
  explicit QtExecutor(QObject* parent = nullptr);
  ~QtExecutor() override;

  void post(std::function<void()> fn) override;
  TimerId postAt(Uptime deadline, std::function<void()> fn) override;
  bool cancelTimer(TimerId id) override;
  Uptime uptime() const override;
  Date wallNow() const override;

  /// The timers armed and not yet run (tests).
  std::size_t pendingTimers() const;

  /// Drops, without running, every timer and posted work, and whatever their destruction arms
  /// or posts, while the executor and what the work refers to are alive. For the end of the
  /// application: the tasks go first, then what they held, and the executor last.
  void discardPending();

 private:
  void rearm();
  void runDueTimers();

  mutable std::mutex mutex_;
  TimerQueue timers_;
  std::atomic<std::uint64_t> posts_{0};  // for `discardPending`: whether a pass posted more
  QTimer* wakeUp_;
};

}  // namespace vz
