/*
 * Maps one providerStatus query to the tunnel service onto the delegate callbacks. The reply or
 * error picks a callback on the client's I/O thread, and that callback is posted to the executor,
 * where the weak delegate is locked so that a destroyed delegate is skipped.
 */
#include "app/system/linux/tunnel_service_extension_requests.h"

#include <utility>

namespace vz {

TunnelServiceExtensionRequests::TunnelServiceExtensionRequests(Executor& executor,
                                                               std::string socketPath)
    : executor_(executor),
      link_(TunnelServiceLink::make(executor, std::move(socketPath), /*watchStatuses=*/false)) {}

void TunnelServiceExtensionRequests::submitActivationRequest(
    std::string identifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
  (void)identifier;
  Executor* executor = &executor_;
  auto answer = [executor, delegate](TunnelServiceClient::Outcome outcome) {
    std::function<void(SystemExtensionRequestDelegate&)> callback;
    if (const auto* reply = std::get_if<JSON::Value>(&outcome)) {
      const auto ready = reply->find("ready");
      // A reply without a Boolean ready counts as a service failure.
      if (ready == reply->end() || !ready->is_boolean()) {
        callback = [](auto& d) { d.requestDidFail(kDomain, kServiceFailed); };
      } else if (ready->get<bool>()) {
        callback = [](auto& d) { d.requestDidFinish(0); };
      } else {
        callback = [](auto& d) { d.requestDidFail(kDomain, kDataPlaneUnavailable); };
      }
    } else {
      const std::string& code = std::get<TunnelServiceError>(outcome).code();
      // Nothing listening is reported as needing approval rather than failure; any other code,
      // including timedOut and connectionLost, becomes kServiceFailed.
      if (code == "unreachable") {
        callback = [](auto& d) { d.requestNeedsUserApproval(); };
      } else if (code == "permissionDenied") {
        callback = [](auto& d) { d.requestDidFail(kDomain, kNotPermitted); };
      } else {
        callback = [](auto& d) { d.requestDidFail(kDomain, kServiceFailed); };
      }
    }
    executor->post([delegate, callback] {
      if (auto d = delegate.lock()) callback(*d);
    });
  };
  link_->send("providerStatus", JSON::Value::object(), TunnelServiceLink::kRequestTimeout,
              std::move(answer));
}

}  // namespace vz
