// A pure predicate the tunnel side may use to decide on a keep-alive; the application itself
// never calls it.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace vz::KeepAlivePolicy {

/// The keep-alive interval in seconds.
inline constexpr double kInterval = 300.0;
/// The keep-alive interval in nanoseconds.
inline constexpr std::uint64_t kIntervalNanoseconds = 300'000'000'000;

/// True when `t1` - `t0` is at least 300 seconds, or else when `d1` lies at most 30 seconds
/// after `d2` (or before it). Both bounds are inclusive; a not-a-number difference is false.
bool evaluate(Date d1, Date d2, double t0, double t1);

}  // namespace vz::KeepAlivePolicy
