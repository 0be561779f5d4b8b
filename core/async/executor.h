// The executor is the main actor: every coroutine of the client runs on one executor's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "core/types.h"

namespace vz {

using TimerId = std::uint64_t;

/// A serial executor with two clocks. All members may be called from any thread.
class Executor {
 public:
  virtual ~Executor() = default;

  /// Runs `fn` on the executor's thread after everything posted before it (FIFO).
  virtual void post(std::function<void()> fn) = 0;

  /// Runs `fn` on the executor's thread once `uptime()` reaches `deadline`. Timers with the
  /// same deadline run in the order they were armed.
  virtual TimerId postAt(Uptime deadline, std::function<void()> fn) = 0;

  /// Disarms a timer; returns false when it already ran or was cancelled.
  virtual bool cancelTimer(TimerId id) = 0;

  /// Monotonic time: deadlines, polling and renewal intervals.
  virtual Uptime uptime() const = 0;

  /// The current date: lease expiry, handshake ages, token times.
  virtual Date wallNow() const = 0;
};

}  // namespace vz
