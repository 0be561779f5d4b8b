// One saved configuration of the tunnel service, edited in memory and saved through the
// service; its session reaches the service's one tunnel.
#pragma once

#include <memory>
#include <string>

#include "app/system/linux/tunnel_service_link.h"
#include "app/system/vpn_service.h"
#include "core/json.h"

namespace vz {

class TunnelServiceSession;

class TunnelServiceManager final : public VPNManager {
 public:
  /// A manager of the configuration `id`; an empty id is one not saved yet (the service
  /// chooses the id on the first save).
  TunnelServiceManager(std::shared_ptr<TunnelServiceLink> link, std::string id);

  /// Saves the fields; the first save gives the configuration its id. Throws
  /// `TunnelServiceError`.
  Task<> saveToPreferences() override;
  /// Reads the fields back from the service; throws `TunnelServiceError` ("notFound" for a
  /// configuration never saved or no longer there).
  Task<> loadFromPreferences() override;
  /// The session of this configuration (the same object until the id changes).
  std::shared_ptr<VPNSession> connection() override;

  const std::string& identifier() const { return id_; }

  /// Takes the fields of the service's description of a configuration.
  void assign(const JSON::Value& description);

 private:
  JSON::Value describe() const;

  std::shared_ptr<TunnelServiceLink> link_;
  std::string id_;
  std::shared_ptr<TunnelServiceSession> session_;
};

}  // namespace vz
