// The armed timers of an executor, ordered by deadline and then by arming order. Not locked:
// the owning executor guards it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/async/executor.h"

namespace vz {

class TimerQueue {
 public:
  TimerId arm(Uptime deadline, std::function<void()> fn);
  /// Removes an armed timer and hands back its function (to be destroyed outside any lock).
  std::optional<std::function<void()>> disarm(TimerId id);

  /// The earliest deadline, if any timer is armed.
  std::optional<Uptime> nextDeadline() const;

  /// Removes and returns the earliest timer whose deadline is not later than `now`.
  std::optional<std::function<void()>> popDue(Uptime now);

  std::size_t size() const { return byDeadline_.size(); }

 private:
  TimerId nextId_ = 1;
  std::map<std::pair<Uptime, TimerId>, std::function<void()>> byDeadline_;
  std::unordered_map<TimerId, Uptime> deadlines_;
};

}  // namespace vz
