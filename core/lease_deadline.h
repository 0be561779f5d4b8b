// A lease end kept on two clocks, so that setting the wall clock back or forward never extends
// a lease beyond what the monotonic clock allows, nor the other way round.
#pragma once

#include "core/types.h"

namespace vz {

/// A lease end on the wall clock and on a monotonic clock of the caller's choice (such as the
/// system uptime, in seconds). Readings given to the constructor and to `remaining` must come
/// from the same clocks.
struct LeaseDeadline {
  /// The lease end on the wall clock.
  Date wall;
  /// The lease end in seconds on the monotonic clock.
  double monotonic = 0;

  /// `monotonic` = `monotonicNow` + (`expiresAt` - `now`), where a negative difference counts
  /// as 0.
  LeaseDeadline(Date expiresAt, Date now, double monotonicNow);

  /// Seconds left: the smaller of what either clock says, and 0 when that is negative or not a
  /// number (a not-a-number reading on either clock counts as an ended lease).
  double remaining(Date now, double monotonicNow) const;
};

}  // namespace vz
