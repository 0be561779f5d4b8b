/*
 * Tracks each client that has not subscribed, with the time of its last request and one executor
 * timer. When a timer fires, check either sets it again for lastRequest plus the limit or, if that
 * moment has passed, forgets the client and calls close. Subscribing or closing removes the entry
 * and cancels its timer. Every method and timer runs on the executor, so the map needs no lock.
 */
#include "tools/tunnel-service/idle_connections.h"

#include <utility>

namespace vz::tunnel {

IdleConnections::IdleConnections(Executor& executor, std::chrono::nanoseconds limit,
                                 std::function<void(ClientId)> close)
    : executor_(executor), limit_(limit), close_(std::move(close)) {}

IdleConnections::~IdleConnections() {
  for (const auto& [client, connection] : connections_) executor_.cancelTimer(connection.timer);
}

void IdleConnections::opened(ClientId client) {
  const Uptime now = executor_.uptime();
  // Opening counts as the first request, so a client that never sends anything is closed one limit
  // after it connects.
  connections_[client] = {now, executor_.postAt(now + limit_, [this, client] { check(client); })};
}

void IdleConnections::requested(ClientId client, bool subscribes) {
  const auto it = connections_.find(client);
  if (it == connections_.end()) return;
  if (subscribes) {
    executor_.cancelTimer(it->second.timer);
    connections_.erase(it);
    return;
  }
  // The timer stays where it is and looks at this time when it fires: a busy client costs no
  // timer work per request.
  it->second.lastRequest = executor_.uptime();
}

void IdleConnections::closed(ClientId client) {
  const auto it = connections_.find(client);
  if (it == connections_.end()) return;
  executor_.cancelTimer(it->second.timer);
  connections_.erase(it);
}

void IdleConnections::check(ClientId client) {
  const auto it = connections_.find(client);
  if (it == connections_.end()) return;
  const Uptime due = it->second.lastRequest + limit_;
  if (executor_.uptime() < due) {
    // Example: with a limit of 60 s, a client opens at 0 and sends a request at 40. The timer
    // fires at 60, due is 100, so the timer is set again for 100.
    it->second.timer = executor_.postAt(due, [this, client] { check(client); });
    return;
  }
  // The entry is erased before close_ runs, so a later closed for the same client finds nothing,
  // and close_ is called at most once per tracked connection.
  connections_.erase(it);
  close_(client);
}

}  // namespace vz::tunnel
