/*
 * Keeps timers in two maps: `byDeadline_`, ordered by deadline then id so equal deadlines pop in
 * arming order, and `deadlines_`, from id to deadline so `disarm` can rebuild the ordered key.
 * Every operation updates both.
 */
#include "core/async/timer_queue.h"

namespace vz {

TimerId TimerQueue::arm(Uptime deadline, std::function<void()> fn) {
  // Ids start at 1 and only grow, so a later timer with the same deadline sorts after earlier
  // ones.
  const TimerId id = nextId_++;
  byDeadline_.emplace(std::pair(deadline, id), std::move(fn));
  deadlines_.emplace(id, deadline);
  return id;
}

std::optional<std::function<void()>> TimerQueue::disarm(TimerId id) {
  auto it = deadlines_.find(id);
  // An id that already ran, was cancelled or was never armed yields nothing.
  if (it == deadlines_.end()) return std::nullopt;
  auto node = byDeadline_.extract(std::pair(it->second, id));
  deadlines_.erase(it);
  return std::move(node.mapped());
}

std::optional<Uptime> TimerQueue::nextDeadline() const {
  if (byDeadline_.empty()) return std::nullopt;
  return byDeadline_.begin()->first.first;
}

std::optional<std::function<void()>> TimerQueue::popDue(Uptime now) {
  if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) return std::nullopt;
  auto node = byDeadline_.extract(byDeadline_.begin());
  deadlines_.erase(node.key().second);
  return std::move(node.mapped());
}

}  // namespace vz
