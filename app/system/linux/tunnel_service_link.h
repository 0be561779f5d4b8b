// What the tunnel service's preferences, managers and sessions share: the connection, the
// executor their tasks run on, and the statuses the service last pushed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/system/linux/tunnel_service_client.h"
#include "app/system/vpn_service.h"
#include "core/async/executor.h"
#include "core/async/task.h"

namespace vz {

class TunnelServiceLink : public std::enable_shared_from_this<TunnelServiceLink> {
 public:
  /// Connects (lazily) to `socketPath`. `executor` must outlive the link.
  static std::shared_ptr<TunnelServiceLink> make(Executor& executor, std::string socketPath);

  /// Sends one request and resumes on the executor with the reply object; throws
  /// `TunnelServiceError`.
  Task<JSON::Value> call(std::string method, JSON::Value params);

  /// The last status the service reported for a configuration; `invalid` when none is known
  /// (never reported, or the connection ended since).
  VPNStatus status(const std::string& configuration) const;

  /// Records a status read from a reply; on the executor.
  void noteStatus(const std::string& configuration, int status);

  TunnelServiceClient& client() { return *client_; }
  Executor& executor() { return executor_; }

 private:
  explicit TunnelServiceLink(Executor& executor) : executor_(executor) {}
  void apply(const TunnelServiceClient::StatusUpdate& update);

  Executor& executor_;
  mutable std::mutex mutex_;
  std::map<std::string, VPNStatus> statuses_;
  std::unique_ptr<TunnelServiceClient> client_;
};

/// A status wire value as a `VPNStatus`; `invalid` for anything out of range.
VPNStatus vpnStatusFromWire(int value);

}  // namespace vz
