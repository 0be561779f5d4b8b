// The transport every API and identity request of the application leaves through: directly
// while the tunnel is down, and as an "http" message to the packet-tunnel provider while it is
// up, so that no request bypasses the tunnel.
#pragma once

#include <memory>

#include "app/model/tunnel_managing.h"
#include "core/http_transport.h"

namespace vz {

/// Called on the tunnel's executor (the main executor). Beyond `HTTPTransport`'s contract:
/// - tunnel down: the direct transport's result and errors, unchanged;
/// - tunnel up: a request outside `URLPolicy::allows` fails with `tunnelUnavailable` and is not
///   sent at all; a relay that fails, times out or meets a stopped tunnel fails with
///   `tunnelUnavailable` (never retried directly); a reply that is not a relay response throws
///   the decoder's error; a relayed status outside 100...599 fails with
///   `controlConnectionFailed`.
class RoutedTransport final : public HTTPTransport {
 public:
  /// Sends directly through a new `DirectTransport`.
  explicit RoutedTransport(std::shared_ptr<TunnelManaging> tunnel);
  /// Sends directly through `direct` (tests).
  RoutedTransport(std::shared_ptr<TunnelManaging> tunnel, std::shared_ptr<HTTPTransport> direct);

  Task<HTTPResponse> send(URLRequest request) override;

 private:
  const std::shared_ptr<HTTPTransport> direct_;
  const std::shared_ptr<TunnelManaging> tunnel_;
};

}  // namespace vz
