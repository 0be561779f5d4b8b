// Closes connections of the tunnel service that stay silent: a client that sent nothing for a
// while and did not subscribe to status events is holding a connection slot for nothing.
// Runs on the service's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "core/async/executor.h"

namespace vz::tunnel {

class IdleConnections {
 public:
  using ClientId = std::uint64_t;
  static constexpr std::chrono::seconds kDefaultLimit{60};

  /// `close` is called once for a connection that sent no request for `limit` since it opened
  /// or since its last request, unless it subscribed.
  IdleConnections(Executor& executor, std::chrono::nanoseconds limit,
                  std::function<void(ClientId)> close);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  void opened(ClientId client);
  /// A request came in; one that subscribes keeps the connection open from then on.
  void requested(ClientId client, bool subscribes);
  void closed(ClientId client);

 private:
  struct Connection {
    Uptime lastRequest;
    TimerId timer = 0;
  };

  void check(ClientId client);

  Executor& executor_;
  std::chrono::nanoseconds limit_;
  std::function<void(ClientId)> close_;
  /// Connections that may still go idle (not subscribed).
  std::map<ClientId, Connection> connections_;
};

}  // namespace vz::tunnel
