// Provider activation on Linux: asks the tunnel service whether its packet-tunnel provider can
// run tunnels on this machine, and answers the request's delegate accordingly.
#pragma once

#include <memory>
#include <string>

#include "app/system/linux/tunnel_service_link.h"
#include "app/system/system_extension_requests.h"
#include "core/async/executor.h"

namespace vz {

/// | the service                                  | delegate callback                   |
/// |----------------------------------------------|-------------------------------------|
/// | answers, provider ready                      | requestDidFinish(0)                 |
/// | answers, data plane unavailable              | requestDidFail(kDomain, 1)          |
/// | refuses this user                            | requestDidFail(kDomain, 2)          |
/// | connection lost, an unreadable answer, or    | requestDidFail(kDomain, 3)          |
/// | no answer within 10 s                        |                                     |
/// | no socket, or nothing listening on it        | requestNeedsUserApproval()          |
class TunnelServiceExtensionRequests final : public SystemExtensionRequests {
 public:
  static constexpr char kDomain[] = "vudedarezor.tunnel";
  static constexpr long kDataPlaneUnavailable = 1;
  static constexpr long kNotPermitted = 2;
  static constexpr long kServiceFailed = 3;

  /// The delegate's callbacks are posted to `executor`, which must outlive this object.
  explicit TunnelServiceExtensionRequests(
      Executor& executor, std::string socketPath = defaultTunnelServiceSocketPath());

  /// The identifier is not checked: the service has one provider.
  void submitActivationRequest(std::string identifier,
                               std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

 private:
  Executor& executor_;
  std::shared_ptr<TunnelServiceLink> link_;
};

}  // namespace vz
