/*
 * Turns the session operations of one configuration into requests on the shared link. Status reads
 * the link's status map, start awaits the service's reply, and stop and provider messages are
 * sends that report through a handler. An empty configuration id marks a configuration never
 * saved: status then reads invalid, stop does nothing, and start and messages throw "notFound".
 */
#include "app/system/linux/tunnel_service_session.h"

#include <utility>

namespace vz {

TunnelServiceSession::TunnelServiceSession(std::shared_ptr<TunnelServiceLink> link,
                                           std::string configuration)
    : link_(std::move(link)), configuration_(std::move(configuration)) {}

VPNStatus TunnelServiceSession::status() const {
  if (configuration_.empty()) return VPNStatus::invalid;
  return link_->status(configuration_);
}

Task<> TunnelServiceSession::startTunnel(std::map<std::string, Bytes> options) {
  if (configuration_.empty()) {
    throw TunnelServiceError("notFound", "the configuration was never saved");
  }
  JSON::Value encoded = JSON::Value::object();
  // Option values are binary, so each goes out as a base64 string under its own name.
  for (const auto& [name, value] : options) encoded[name] = JSON::encodeBase64(value);
  // Built member by member: g++ 12 cannot keep a braced list alive across a co_await.
  JSON::Value params = JSON::Value::object();
  params["configuration"] = configuration_;
  params["options"] = std::move(encoded);
  co_await link_->call(std::string("start"), std::move(params));
}

void TunnelServiceSession::stopVPNTunnel() {
  if (configuration_.empty()) return;
  // The reply, the error or the time-out is dropped; the caller learns nothing about the stop.
  link_->send("stop", JSON::Value{{"configuration", configuration_}},
              TunnelServiceLink::kRequestTimeout, [](TunnelServiceClient::Outcome) {});
}

void TunnelServiceSession::sendProviderMessage(
    Bytes message, std::function<void(std::optional<Bytes>)> responseHandler) {
  if (configuration_.empty()) {
    throw TunnelServiceError("notFound", "the configuration was never saved");
  }
  // A service error, a connection error, the time-out and a reply without a string "reply" member
  // all reach the handler as nullopt, so the caller cannot tell them apart.
  auto handler = [responseHandler =
                      std::move(responseHandler)](TunnelServiceClient::Outcome outcome) {
    const auto* reply = std::get_if<JSON::Value>(&outcome);
    if (!reply) return responseHandler(std::nullopt);
    const auto data = reply->find("reply");
    if (data == reply->end() || !data->is_string()) return responseHandler(std::nullopt);
    responseHandler(JSON::decodeBase64(data->get_ref<const std::string&>()));
  };
  link_->send("message",
              JSON::Value{{"configuration", configuration_}, {"data", JSON::encodeBase64(message)}},
              TunnelServiceLink::kMessageTimeout, std::move(handler));
}

}  // namespace vz
