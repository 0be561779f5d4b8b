#include "app/system/linux/tunnel_service_link.h"

#include <utility>

#include "core/async/continuation.h"

namespace vz {

VPNStatus vpnStatusFromWire(int value) {
  return value >= 0 && value <= 5 ? static_cast<VPNStatus>(value) : VPNStatus::invalid;
}

std::shared_ptr<TunnelServiceLink> TunnelServiceLink::make(Executor& executor,
                                                           std::string socketPath) {
  std::shared_ptr<TunnelServiceLink> link(new TunnelServiceLink(executor));
  // Pushes arrive on the client's thread and are applied on the executor, in their order and
  // in order with the replies that resume tasks there.
  auto listener = [weak = std::weak_ptr<TunnelServiceLink>(link),
                   &executor](TunnelServiceClient::StatusUpdate update) {
    executor.post([weak, update = std::move(update)] {
      if (auto self = weak.lock()) self->apply(update);
    });
  };
  link->client_ = std::make_unique<TunnelServiceClient>(std::move(socketPath), listener);
  return link;
}

Task<JSON::Value> TunnelServiceLink::call(std::string method, JSON::Value params) {
  TunnelServiceClient* client = client_.get();
  auto submit = [client, &method, &params](Continuation<JSON::Value> continuation) {
    client->call(std::move(method), std::move(params),
                 [continuation](TunnelServiceClient::Outcome outcome) {
                   if (auto* reply = std::get_if<JSON::Value>(&outcome)) {
                     continuation.resume(std::move(*reply));
                   } else {
                     continuation.resumeThrowing(std::get<TunnelServiceError>(outcome));
                   }
                 });
  };
  co_return co_await withContinuation<JSON::Value>(std::move(submit));
}

VPNStatus TunnelServiceLink::status(const std::string& configuration) const {
  std::lock_guard lock(mutex_);
  const auto it = statuses_.find(configuration);
  return it == statuses_.end() ? VPNStatus::invalid : it->second;
}

void TunnelServiceLink::noteStatus(const std::string& configuration, int status) {
  std::lock_guard lock(mutex_);
  statuses_[configuration] = vpnStatusFromWire(status);
}

void TunnelServiceLink::apply(const TunnelServiceClient::StatusUpdate& update) {
  std::lock_guard lock(mutex_);
  if (update.complete) statuses_.clear();
  for (const auto& [id, status] : update.statuses) statuses_[id] = vpnStatusFromWire(status);
}

}  // namespace vz
