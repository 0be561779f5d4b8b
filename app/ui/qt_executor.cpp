#include "app/ui/qt_executor.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <optional>

namespace vz {

QtExecutor::QtExecutor(QObject* parent) : QObject(parent), wakeUp_(new QTimer(this)) {
  wakeUp_->setSingleShot(true);
  wakeUp_->setTimerType(Qt::PreciseTimer);
  connect(wakeUp_, &QTimer::timeout, this, &QtExecutor::runDueTimers);
}

QtExecutor::~QtExecutor() = default;

void QtExecutor::post(std::function<void()> fn) {
  ++posts_;
  // Queued calls to one receiver are delivered in the order they were posted, from any thread.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

TimerId QtExecutor::postAt(Uptime deadline, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = timers_.arm(deadline, std::move(fn));
  }
  if (QThread::currentThread() == thread()) {
    rearm();
  } else {
    QMetaObject::invokeMethod(this, &QtExecutor::rearm, Qt::QueuedConnection);
  }
  return id;
}

bool QtExecutor::cancelTimer(TimerId id) {
  std::optional<std::function<void()>> disarmed;  // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    disarmed = timers_.disarm(id);
  }
  // The wake-up timer is left armed: waking with nothing due only rearms.
  return disarmed.has_value();
}

Uptime QtExecutor::uptime() const { return std::chrono::steady_clock::now().time_since_epoch(); }

Date QtExecutor::wallNow() const { return std::chrono::system_clock::now(); }

std::size_t QtExecutor::pendingTimers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void QtExecutor::discardPending() {
  for (;;) {
    const std::uint64_t postsBefore = posts_;
    // One at a time and outside the lock: what a timer owns may call back into the executor.
    for (;;) {
      std::optional<std::function<void()>> dropped;
      {
        std::lock_guard lock(mutex_);
        dropped = timers_.popDue(Uptime::max());
      }
      if (!dropped) break;
    }
    // Qt deletes the removed events outside its own lock, so their destruction may post.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    if (posts_ == postsBefore && pendingTimers() == 0) break;
  }
  wakeUp_->stop();
}

void QtExecutor::rearm() {
  std::optional<Uptime> next;
  {
    std::lock_guard lock(mutex_);
    next = timers_.nextDeadline();
  }
  if (!next) {
    wakeUp_->stop();
    return;
  }
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - uptime());
  wakeUp_->start(std::max(wait, std::chrono::milliseconds(0)));
}

void QtExecutor::runDueTimers() {
  // At most the timers armed now run in this turn, so a timer that arms another already due
  // one cannot keep posted work waiting.
  std::size_t budget = pendingTimers();
  for (; budget > 0; --budget) {
    std::optional<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      due = timers_.popDue(uptime());
    }
    if (!due) break;
    (*due)();
  }
  rearm();
}

}  // namespace vz
