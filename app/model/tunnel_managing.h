// The model's one way to the tunnel. The model and the routed transport hold the same
// implementation (the tunnel controller in the application, a scripted fake in tests).
#pragma once

#include "core/api_records.h"
#include "core/async/task.h"
#include "core/connection.h"
#include "core/provider_messages.h"
#include "core/types.h"

namespace vz {

/// Every call is made on the main executor; the asynchronous ones suspend without blocking it.
class TunnelManaging {
 public:
  virtual ~TunnelManaging() = default;

  /// True while the system tunnel is connecting, connected or reasserting; answered at once.
  virtual bool isActive() const = 0;

  /// On return the tunnel can be started: the provider is available and the saved VPN
  /// configuration exists.
  virtual Task<> prepare() = 0;

  /// Finds the saved VPN configuration again, so that `isActive` tells whether a tunnel survived
  /// an earlier run.
  virtual Task<> reload() = 0;

  /// Returns only once the tunnel is up with this connection's configuration and key.
  virtual Task<> start(Connection connection, Bytes privateKey) = 0;

  /// The running tunnel takes the new connection and key without being stopped.
  virtual Task<> replace(Connection connection, Bytes privateKey) = 0;

  /// On return the tunnel is down.
  virtual Task<> stop() = 0;

  /// The running tunnel stops passing traffic. Never fails and reports nothing.
  virtual Task<> block() = 0;

  /// The tunnel's current report.
  virtual Task<TunnelHealth> health() = 0;

  /// Sends one message to the running tunnel and returns its reply's bytes.
  virtual Task<Bytes> message(ProviderMessage message) = 0;
};

}  // namespace vz
