// What the tunnel service's preferences, managers and sessions share: the connection, the
// executor their tasks run on, the bound on every request, and the statuses the service last
// pushed.
#pragma once

#include <chrono>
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
  /// How long a request waits for its reply (configurations, start, stop, provider status).
  static constexpr std::chrono::seconds kRequestTimeout{10};
  /// How long a provider message waits: the tunnel controller's reply time-out.
  static constexpr std::chrono::seconds kMessageTimeout{22};

  /// Connects (lazily) to `socketPath`; with `watchStatuses`, every connection first subscribes
  /// to the service's status pushes. `executor` must outlive the link.
  static std::shared_ptr<TunnelServiceLink> make(Executor& executor, std::string socketPath,
                                                 bool watchStatuses = true);

  /// Sends one request and resumes on the executor with the reply object. Throws
  /// `TunnelServiceError` (the service's refusal, a connection failure, or "timedOut" after
  /// `bound` without a reply), and `CancellationError` at once when the calling task is
  /// cancelled.
  Task<JSON::Value> call(std::string method, JSON::Value params,
                         std::chrono::nanoseconds bound = kRequestTimeout);

  /// Sends one request; `handler` is called exactly once: on the connection's thread with the
  /// reply or the error, or on the executor with "timedOut" when `bound` passed without a
  /// reply. A request that times out ends the connection it went out on (every request still
  /// waiting there fails, and the statuses are unknown until the service reports them again);
  /// a new connection opens at once when the link watches statuses, else with the next request.
  /// This holds whether or not anyone still waits for the reply. On the executor.
  void send(std::string method, JSON::Value params, std::chrono::nanoseconds bound,
            TunnelServiceClient::ReplyHandler handler);

  /// The last status the service reported for a configuration; `invalid` when none is known
  /// (never reported, or the connection ended since).
  VPNStatus status(const std::string& configuration) const;

  /// Records a status read from a reply; on the executor.
  void noteStatus(const std::string& configuration, int status);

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
