// A data plane that moves no packets: it reports a handshake and growing counters while its
// tunnel runs, and can be told to fail in the ways a real tunnel fails (tests and the demo).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/tunnel-service/data_plane.h"

namespace vz::tunnel {

enum class SimulatedFault {
  none,
  /// Starts, but no handshake ever happens.
  neverConnects,
  /// `start` throws.
  failsDuringStart,
  /// The running tunnel fails on its own a while after it started (or after the fault is set).
  dropsLater,
  /// The provider leaves "health" messages unanswered (the provider asks for this fault).
  stopsAnsweringHealth,
  /// The machine cannot run tunnels (`available()` is false).
  unavailable,
};

/// "none", "never-connect", "fail-start", "drop", "no-health", "unavailable".
std::string_view faultName(SimulatedFault fault);
std::optional<SimulatedFault> faultNamed(std::string_view name);

class SimulatedDataPlane final : public DataPlane {
 public:
  /// `now` is the clock of handshakes (the system clock unless a test gives another).
  explicit SimulatedDataPlane(std::function<Date()> now = [] {
    return std::chrono::system_clock::now();
  });
  ~SimulatedDataPlane() override;

  /// Takes effect at once and for every later start. `dropDelay` is how long after the start
  /// (or after now, for a running tunnel) `dropsLater` fails the tunnel.
  void setFault(SimulatedFault fault,
                std::chrono::milliseconds dropDelay = std::chrono::milliseconds(0));
  SimulatedFault fault() const;

  bool available() const override;
  bool cleanUpLeftovers() override { return false; }
  void start(const TunnelPayload& payload) override;
  void replace(const TunnelPayload& payload) override;
  void setBlocked(bool blocked) override;
  DataPlaneStats stats() override;
  void stop() noexcept override;
  std::uint32_t controlSocketMark() const override { return 0; }

  /// How often the simulated handshake is renewed while the tunnel runs.
  static constexpr std::chrono::seconds kHandshakeInterval{5};

 private:
  void watchForDrops();

  std::function<Date()> now_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SimulatedFault fault_ = SimulatedFault::none;
  std::chrono::milliseconds dropDelay_{0};
  bool running_ = false;
  bool blocked_ = false;
  std::optional<Date> handshake_;
  std::optional<std::chrono::steady_clock::time_point> dropAt_;
  std::chrono::steady_clock::time_point countedUntil_;
  std::uint64_t rx_ = 0;
  std::uint64_t tx_ = 0;
  bool quitting_ = false;
  std::thread watcher_;
};

/// A data plane that cannot run here (not built, or not allowed for this user): never available,
/// never starts, touches nothing; a start or replace fails with `reason`.
class UnavailableDataPlane final : public DataPlane {
 public:
  explicit UnavailableDataPlane(std::string reason) : reason_(std::move(reason)) {}
  bool available() const override { return false; }
  bool cleanUpLeftovers() override { return false; }
  void start(const TunnelPayload&) override { throw DataPlaneError(reason_); }
  void replace(const TunnelPayload&) override { throw DataPlaneError(reason_); }
  void setBlocked(bool) override {}
  DataPlaneStats stats() override { return {}; }
  void stop() noexcept override {}
  std::uint32_t controlSocketMark() const override { return 0; }

 private:
  std::string reason_;
};

}  // namespace vz::tunnel
