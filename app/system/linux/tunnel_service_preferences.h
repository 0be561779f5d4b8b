// The VPN-service layer on Linux: the tunnel service's saved configurations (preferences),
// one manager per configuration and its tunnel session, all over one connection to the
// service's socket. Tasks resume on the executor given here; the connection's own thread never
// touches them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/system/linux/tunnel_service_link.h"
#include "app/system/vpn_service.h"
#include "core/async/executor.h"

namespace vz {

class TunnelServicePreferences final : public VPNPreferences {
 public:
  /// `executor` runs every task that uses these objects and must outlive them.
  explicit TunnelServicePreferences(Executor& executor,
                                    std::string socketPath = defaultTunnelServiceSocketPath());

  /// Throws `TunnelServiceError` (among others "unreachable" when no service listens).
  Task<std::vector<std::shared_ptr<VPNManager>>> loadAllFromPreferences() override;
  std::shared_ptr<VPNManager> makeManager() override;

 private:
  std::shared_ptr<TunnelServiceLink> link_;
};

}  // namespace vz
