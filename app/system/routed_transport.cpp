/*
 * Chooses per request between sending directly and relaying through the tunnel provider, by
 * whether the tunnel is active at the moment of the call.
 */
#include "app/system/routed_transport.h"

#include <utility>

#include "core/client_error.h"
#include "core/direct_transport.h"
#include "core/json.h"
#include "core/provider_messages.h"
#include "core/url_policy.h"

namespace vz {

RoutedTransport::RoutedTransport(std::shared_ptr<TunnelManaging> tunnel)
    : RoutedTransport(std::move(tunnel), std::make_shared<DirectTransport>()) {}

RoutedTransport::RoutedTransport(std::shared_ptr<TunnelManaging> tunnel,
                                 std::shared_ptr<HTTPTransport> direct)
    : direct_(std::move(direct)), tunnel_(std::move(tunnel)) {}

Task<HTTPResponse> RoutedTransport::send(URLRequest request) {
  if (!tunnel_->isActive()) co_return co_await direct_->send(std::move(request));

  // While the tunnel is up nothing outside the allow-list leaves, not even directly.
  if (!URLPolicy::allows(request)) throw ClientError(ClientError::tunnelUnavailable);
  // The request travels inside an "http" provider message; the reply bytes must decode as a relay
  // response, whose status is then checked.
  ProviderMessage message{"http", RelayRequest(request), std::nullopt};
  const Bytes reply = co_await tunnel_->message(std::move(message));
  RelayResponse response = JSON::makeDecoder().decode<RelayResponse>(reply);
  // A relayed status such as 0 or 600 is treated as a broken control connection instead of being
  // returned.
  if (response.status < 100 || response.status > 599) {
    throw ClientError(ClientError::controlConnectionFailed);
  }
  co_return HTTPResponse{std::move(response.data), static_cast<int>(response.status)};
}

}  // namespace vz
