/*
 * Simulates a tunnel's life under a chosen fault, with all state behind mutex_. start and stop
 * switch running_ on and off. stats derives the byte counters from the time since its last call
 * and renews the handshake from the injected clock. A watcher thread sleeps on changed_ until a
 * dropsLater deadline passes, then stops the tunnel and reports the failure; every method that
 * moves the deadline notifies changed_ so the watcher waits again on the new one.
 */
#include "tools/tunnel-service/simulated_data_plane.h"

#include <array>
#include <utility>

namespace vz::tunnel {

namespace {

constexpr std::array<std::pair<SimulatedFault, std::string_view>, 6> kFaultNames{{
    {SimulatedFault::none, "none"},
    {SimulatedFault::neverConnects, "never-connect"},
    {SimulatedFault::failsDuringStart, "fail-start"},
    {SimulatedFault::dropsLater, "drop"},
    {SimulatedFault::stopsAnsweringHealth, "no-health"},
    {SimulatedFault::unavailable, "unavailable"},
}};

// Simulated traffic, per second of a running, unblocked tunnel.
constexpr std::uint64_t kRxPerSecond = 24'000;
constexpr std::uint64_t kTxPerSecond = 6'000;

}  // namespace

std::string_view faultName(SimulatedFault fault) {
  for (const auto& [f, name] : kFaultNames) {
    if (f == fault) return name;
  }
  // An unlisted value reads as "none"; faultNamed returns nullopt for a name not in the table.
  return "none";
}

std::optional<SimulatedFault> faultNamed(std::string_view name) {
  for (const auto& [f, n] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

SimulatedDataPlane::SimulatedDataPlane(std::function<Date()> now)
    : now_(std::move(now)), watcher_([this] { watchForDrops(); }) {}

SimulatedDataPlane::~SimulatedDataPlane() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before the notify, so the watcher cannot miss it between its check and
    // its wait.
    quitting_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

void SimulatedDataPlane::setFault(SimulatedFault fault, std::chrono::milliseconds dropDelay) {
  {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    dropDelay_ = dropDelay;
    // Setting a fault always cancels a pending drop; only dropsLater on a running tunnel arms a
    // new one, dropDelay from now.
    dropAt_.reset();
    if (fault == SimulatedFault::dropsLater && running_) {
      dropAt_ = std::chrono::steady_clock::now() + dropDelay;
    }
  }
  changed_.notify_all();
}

SimulatedFault SimulatedDataPlane::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

bool SimulatedDataPlane::available() const {
  std::lock_guard lock(mutex_);
  return fault_ != SimulatedFault::unavailable;
}

void SimulatedDataPlane::start(const TunnelPayload& payload) {
  (void)payload.endpointHost();  // throws for a payload no real plane could dial
  {
    std::lock_guard lock(mutex_);
    // Faults are checked before any state changes, so a failed start leaves the previous state as
    // it was.
    if (fault_ == SimulatedFault::unavailable) throw DataPlaneError("tunnels are unavailable");
    if (fault_ == SimulatedFault::failsDuringStart) {
      throw DataPlaneError("the simulated tunnel failed to start");
    }
    running_ = true;
    blocked_ = false;
    handshake_.reset();
    rx_ = tx_ = 0;
    countedUntil_ = std::chrono::steady_clock::now();
    dropAt_.reset();
    if (fault_ == SimulatedFault::dropsLater) dropAt_ = countedUntil_ + dropDelay_;
  }
  changed_.notify_all();
}

void SimulatedDataPlane::replace(const TunnelPayload& payload) {
  (void)payload.endpointHost();
  std::lock_guard lock(mutex_);
  if (!running_) throw DataPlaneError("no tunnel is running");
  blocked_ = false;
}

void SimulatedDataPlane::setBlocked(bool blocked) {
  std::lock_guard lock(mutex_);
  blocked_ = blocked;
}

DataPlaneStats SimulatedDataPlane::stats() {
  std::lock_guard lock(mutex_);
  if (!running_) return {std::nullopt, rx_, tx_};
  const auto now = std::chrono::steady_clock::now();
  if (!blocked_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - countedUntil_);
    // 1500 ms unblocked adds 36,000 to rx_ and 9,000 to tx_. countedUntil_ advances even while
    // blocked, so blocked time is never counted later.
    rx_ += kRxPerSecond * static_cast<std::uint64_t>(ms.count()) / 1000;
    tx_ += kTxPerSecond * static_cast<std::uint64_t>(ms.count()) / 1000;
  }
  countedUntil_ = now;
  if (fault_ != SimulatedFault::neverConnects) {
    const Date date = now_();
    // Renewed only once kHandshakeInterval has passed: a first call at t sets t, a call at t+3 s
    // keeps it, and one at t+5 s moves it.
    if (!handshake_ || date - *handshake_ >= kHandshakeInterval) handshake_ = date;
  }
  return {handshake_, rx_, tx_};
}

void SimulatedDataPlane::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    // rx_ and tx_ are kept, so stats after a stop returns the last totals with no handshake.
    running_ = false;
    blocked_ = false;
    handshake_.reset();
    dropAt_.reset();
  }
  changed_.notify_all();
}

void SimulatedDataPlane::watchForDrops() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    if (!dropAt_) {
      changed_.wait(lock);
      continue;
    }
    // A wakeup that is not a timeout, or one after the deadline was cleared or moved, only loops
    // to re-read dropAt_.
    if (changed_.wait_until(lock, *dropAt_) == std::cv_status::timeout && dropAt_ &&
        std::chrono::steady_clock::now() >= *dropAt_) {
      dropAt_.reset();
      if (running_) {
        running_ = false;
        handshake_.reset();
        // The lock is released around reportFailure so code it runs can call this plane's methods,
        // which take mutex_.
        lock.unlock();
        reportFailure("the simulated tunnel dropped");
        lock.lock();
      }
    }
  }
}

}  // namespace vz::tunnel
