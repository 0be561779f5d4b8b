// What moves (or pretends to move) the packets of the tunnel service's one tunnel. The service
// owns one data plane and calls it from a worker thread, never two calls at once; the calls may
// block (processes, netlink, nftables).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/provider_messages.h"
#include "core/types.h"

namespace vz {

/// A data-plane failure with a message that says what failed; never carries key material.
class DataPlaneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The tunnel's counters as the data plane last saw them.
struct DataPlaneStats {
  /// Time of the last handshake with the gateway; none before the first.
  std::optional<Date> handshake;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

class DataPlane {
 public:
  virtual ~DataPlane() = default;

  /// Whether this machine can run tunnels at all (permissions, devices); checked before a start
  /// and by the provider-activation query.
  virtual bool available() const = 0;

  /// Removes what an earlier run of the service left behind (interfaces, routes, rules,
  /// firewall tables). Called once when the service starts. When that run died with a tunnel
  /// up, a data plane may keep its traffic blocked until the next `start` or `stop`; it then
  /// returns true.
  virtual bool cleanUpLeftovers() = 0;

  /// Brings the tunnel up with the validated payload; throws `DataPlaneError` and leaves nothing
  /// behind on failure. Returns once the tunnel is configured (the first handshake may follow).
  virtual void start(const TunnelPayload& payload) = 0;

  /// Moves the running tunnel to a new connection and key without recreating it; clears a block.
  virtual void replace(const TunnelPayload& payload) = 0;

  /// Drops (true) or passes (false) the tunnel's traffic; traffic to the control addresses
  /// still passes, so the client can reach the service.
  virtual void setBlocked(bool blocked) = 0;

  virtual DataPlaneStats stats() = 0;

  /// Tears the tunnel down and removes everything `start` added. Never throws.
  virtual void stop() noexcept = 0;

  /// The socket mark that the service's own control connections carry so that they leave
  /// outside the tunnel; 0 when none is needed.
  virtual std::uint32_t controlSocketMark() const = 0;

  /// Called (on any thread) when the running tunnel fails on its own after a successful start.
  void setFailureHandler(std::function<void(std::string reason)> handler) {
    failureHandler_ = std::move(handler);
  }

 protected:
  void reportFailure(std::string reason) const {
    if (failureHandler_) failureHandler_(std::move(reason));
  }

 private:
  std::function<void(std::string)> failureHandler_;
};

}  // namespace vz
