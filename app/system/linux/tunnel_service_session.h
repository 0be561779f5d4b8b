// The tunnel session of one saved configuration: status from what the service pushed, start,
// stop and provider messages as requests to the service.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/system/linux/tunnel_service_link.h"
#include "app/system/vpn_service.h"

namespace vz {

class TunnelServiceSession final : public VPNSession {
 public:
  TunnelServiceSession(std::shared_ptr<TunnelServiceLink> link, std::string configuration);

  /// `invalid` until the service has reported this configuration, and again after the
  /// connection to the service ended.
  VPNStatus status() const override;
  /// Throws `TunnelServiceError` ("tunnelActive", "notFound", "configurationDisabled", or a
  /// connection error).
  Task<> startTunnel(std::map<std::string, Bytes> options) override;
  void stopVPNTunnel() override;
  /// The handler runs on the connection's thread: with the reply, or with none when the
  /// provider answered nothing, the service refused the message or the connection ended; on the
  /// executor, with none, when no reply came within `TunnelServiceLink::kMessageTimeout`.
  /// Throws `TunnelServiceError` only for a configuration that was never saved.
  void sendProviderMessage(Bytes message,
                           std::function<void(std::optional<Bytes>)> responseHandler) override;

  const std::string& configuration() const { return configuration_; }

 private:
  std::shared_ptr<TunnelServiceLink> link_;
  std::string configuration_;
};

}  // namespace vz
