/*
 * Computes the time left on a lease from two clocks. The constructor moves the monotonic end
 * forward by the wall-clock time until expiry, and remaining takes the smaller of the two clocks'
 * counts, floored at zero.
 */
#include "core/lease_deadline.h"

#include <chrono>
#include <cmath>

namespace vz {
namespace {

double secondsBetween(Date from, Date to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

LeaseDeadline::LeaseDeadline(Date expiresAt, Date now, double monotonicNow)
    : wall(expiresAt), monotonic(monotonicNow) {
  const double difference = secondsBetween(now, expiresAt);
  // A past or not-a-number expiry keeps monotonic at monotonicNow, so remaining reports 0 from the
  // start.
  if (difference >= 0) monotonic += difference;
}

double LeaseDeadline::remaining(Date now, double monotonicNow) const {
  const double byMonotonic = monotonic - monotonicNow;
  const double byWall = secondsBetween(now, wall);
  if (std::isnan(byMonotonic) || std::isnan(byWall)) return 0;
  const double smaller = byMonotonic < byWall ? byMonotonic : byWall;
  return smaller < 0 ? 0 : smaller;
}

}  // namespace vz
