#include "core/async/executor.h"

#include <limits>
#include <utility>

namespace vz {

bool ExecutorLiveness::post(std::function<void()> fn) {
  {
    // Held while posting, so the executor cannot begin its destruction in the middle.
    std::lock_guard lock(mutex_);
    if (executor_ != nullptr) {
      executor_->post(std::move(fn));
      return true;
    }
  }
  fn = nullptr;  // whatever it holds is released outside the lock
  return false;
}

void ExecutorLiveness::end() noexcept {
  std::lock_guard lock(mutex_);
  executor_ = nullptr;
}

Executor::Executor() : liveness_(std::make_shared<ExecutorLiveness>(this)) {}

Executor::~Executor() { endLiveness(); }

Uptime saturatingDeadline(Uptime now, std::chrono::nanoseconds duration) noexcept {
  using Rep = Uptime::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  const Rep a = now.count();
  const Rep b = duration.count();
  if (b > 0 && a > kMax - b) return Uptime(kMax);
  if (b < 0 && a < kMin - b) return Uptime(kMin);
  return Uptime(a + b);
}

}  // namespace vz
