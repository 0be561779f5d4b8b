/*
 * Implements the keep-alive predicate: the elapsed-time interval is checked first, then a
 * 30-second date window.
 */
#include "core/keep_alive_policy.h"

#include <chrono>

namespace vz::KeepAlivePolicy {

bool evaluate(Date d1, Date d2, double t0, double t1) {
  if (t1 - t0 >= kInterval) return true;
  return std::chrono::duration<double>(d1 - d2).count() <= 30.0;
}

}  // namespace vz::KeepAlivePolicy
