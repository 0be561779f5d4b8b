// Value aliases shared by every layer of the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vz {

/// Raw bytes: bodies, keys, stored secrets.
using Bytes = std::vector<std::uint8_t>;

/// A point in wall-clock time (the platform's `Date`).
using Date = std::chrono::system_clock::time_point;

/// Monotonic time since an executor-chosen origin (the system uptime). Never jumps.
using Uptime = std::chrono::nanoseconds;

}  // namespace vz
