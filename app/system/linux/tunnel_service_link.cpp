#include "app/system/linux/tunnel_service_link.h"

#include <optional>
#include <utility>

#include "app/system/cancellable_continuation.h"
#include "core/async/task_context.h"

namespace vz {

namespace {

// One bounded request: its reply (on the connection's thread) and its time-out (on the
// executor) race, and the first one decides.
class BoundedRequest {
 public:
  explicit BoundedRequest(TunnelServiceClient::ReplyHandler handler)
      : handler_(std::move(handler)) {}

  // Keeps the time-out's timer; false when the request has ended already (disarm it then).
  bool armed(TimerId timer) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    timer_ = timer;
    return true;
  }

  // Claims the outcome for the reply; answers the timer to disarm. False when too late.
  bool finishByReply(std::optional<TimerId>& timer) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    finished_ = true;
    timer = timer_;
    return true;
  }

  bool finishByTimeout() {
    std::lock_guard lock(mutex_);
    return !std::exchange(finished_, true);
  }

  void deliver(TunnelServiceClient::Outcome outcome) { handler_(std::move(outcome)); }

 private:
  std::mutex mutex_;
  bool finished_ = false;
  std::optional<TimerId> timer_;
  TunnelServiceClient::ReplyHandler handler_;
};

}  // namespace

VPNStatus vpnStatusFromWire(int value) {
  return value >= 0 && value <= 5 ? static_cast<VPNStatus>(value) : VPNStatus::invalid;
}

std::shared_ptr<TunnelServiceLink> TunnelServiceLink::make(Executor& executor,
                                                           std::string socketPath,
                                                           bool watchStatuses) {
  std::shared_ptr<TunnelServiceLink> link(new TunnelServiceLink(executor));
  TunnelServiceClient::StatusListener listener;
  if (watchStatuses) {
    // Pushes arrive on the client's thread and are applied on the executor, in their order and
    // in order with the replies that resume tasks there.
    listener = [weak = std::weak_ptr<TunnelServiceLink>(link),
                &executor](TunnelServiceClient::StatusUpdate update) {
      executor.post([weak, update = std::move(update)] {
        if (auto self = weak.lock()) self->apply(update);
      });
    };
  }
  link->client_ = std::make_unique<TunnelServiceClient>(std::move(socketPath), listener);
  return link;
}

void TunnelServiceLink::send(std::string method, JSON::Value params, std::chrono::nanoseconds bound,
                             TunnelServiceClient::ReplyHandler handler) {
  auto request = std::make_shared<BoundedRequest>(std::move(handler));
  Executor* executor = &executor_;
  const auto id = client_->call(std::move(method), std::move(params),
                                [request, executor](TunnelServiceClient::Outcome outcome) {
                                  std::optional<TimerId> timer;
                                  if (!request->finishByReply(timer)) return;
                                  if (timer) executor->cancelTimer(*timer);
                                  request->deliver(std::move(outcome));
                                });
  // A service that accepted the request but never answers must not hold the caller, nor the
  // connection that every later request would queue on.
  auto expire = [weak = weak_from_this(), request, id] {
    if (!request->finishByTimeout()) return;
    TunnelServiceError timedOut("timedOut", "the tunnel service did not answer in time");
    if (auto self = weak.lock()) self->client_->abandon(id, timedOut);
    request->deliver(std::move(timedOut));
  };
  const TimerId timer =
      executor_.postAt(saturatingDeadline(executor_.uptime(), bound), std::move(expire));
  if (!request->armed(timer)) executor_.cancelTimer(timer);
}

Task<JSON::Value> TunnelServiceLink::call(std::string method, JSON::Value params,
                                          std::chrono::nanoseconds bound) {
  checkCancellation();
  auto submit = [this, &method, &params, bound](Continuation<JSON::Value> continuation) {
    send(std::move(method), std::move(params), bound,
         [continuation](TunnelServiceClient::Outcome outcome) {
           if (auto* reply = std::get_if<JSON::Value>(&outcome)) {
             continuation.resume(std::move(*reply));
           } else {
             continuation.resumeThrowing(std::get<TunnelServiceError>(outcome));
           }
         });
  };
  co_return co_await withCancellableContinuation<JSON::Value>(std::move(submit));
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
