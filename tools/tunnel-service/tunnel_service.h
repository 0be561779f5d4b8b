// The tunnel service: the client's saved configurations, its one tunnel session with status
// pushes to subscribers, and the provider's messages, answered request by request. Runs on
// one executor; requests come in from the socket's I/O thread by `post`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/async/executor.h"
#include "tools/tunnel-service/configuration_store.h"
#include "tools/tunnel-service/service_protocol.h"
#include "tools/tunnel-service/tunnel_provider.h"

namespace vz::tunnel {

class TunnelService {
 public:
  using ClientId = std::uint64_t;
  /// Writes one line to a client (the socket server's `send`).
  using Send = std::function<void(ClientId, std::string)>;

  TunnelService(Executor& executor, ConfigurationStore& store, std::unique_ptr<DataPlane> plane,
                SimulatedDataPlane* simulated, std::string dataPlaneName,
                ControlTransport::Options control, Send send);

  /// Answers one request; on the executor.
  void handle(ClientId client, const ServiceRequest& request);
  /// Forgets a client that went away; on the executor.
  void clientClosed(ClientId client);

  /// Stops the tunnel; `done` runs on the executor once it is down.
  void shutDown(std::function<void()> done) { provider_.shutDown(std::move(done)); }

 private:
  void dispatch(ClientId client, const ServiceRequest& request);
  void reply(ClientId client, std::uint64_t id, JSON::Value result = JSON::Value::object());
  void pushStatus(const std::string& configuration);
  TunnelStatus statusOf(const SavedConfiguration& configuration) const;
  JSON::Value describe(const SavedConfiguration& configuration) const;
  const SavedConfiguration& configurationNamed(const ServiceRequest& request) const;

  ConfigurationStore& store_;
  std::string dataPlaneName_;
  SimulatedDataPlane* simulated_;
  Send send_;
  std::set<ClientId> subscribers_;
  /// The configuration whose tunnel runs (or ran last).
  std::string activeConfiguration_;
  TunnelProvider provider_;
};

}  // namespace vz::tunnel
