/*
 * Builds and codes the messages exchanged with the provider: relay requests and responses, tunnel
 * payloads, provider messages and tunnel health. Each record's fromJSON reads its fields through
 * ObjectReader, and its toJSON writes the same keys through ObjectWriter, leaving absent optionals
 * out. RelayRequest converts to and from URLRequest, and TunnelPayload picks the endpoint host the
 * tunnel uses.
 */
#include "core/provider_messages.h"

#include "core/client_error.h"
#include "core/url_policy.h"

namespace vz {
namespace {

URL requiredURL(const URLRequest& request) {
  // A request without a URL fails with invalidIdentity before any member of RelayRequest is built.
  if (!request.url) throw ClientError(ClientError::invalidIdentity);
  return *request.url;
}

}  // namespace

RelayRequest::RelayRequest(URL url, std::string method, std::map<std::string, std::string> headers,
                           std::optional<Bytes> body)
    : url(std::move(url)),
      method(std::move(method)),
      headers(std::move(headers)),
      body(std::move(body)) {}

RelayRequest::RelayRequest(const URLRequest& request)
    : RelayRequest(requiredURL(request), request.method.value_or("GET"), request.headerFields,
                   request.body) {}

URLRequest RelayRequest::urlRequest() const {
  return URLRequest{
      .url = url,
      .method = method,
      .headerFields = headers,
      .body = body,
      .timeout = std::chrono::seconds(60),
  };
}

RelayRequest RelayRequest::fromJSON(const JSON::ObjectReader& r) {
  return RelayRequest(r.required<URL>("url"), r.required<std::string>("method"),
                      r.required<std::map<std::string, std::string>>("headers"),
                      r.optional<Bytes>("body"));
}

void RelayRequest::toJSON(JSON::ObjectWriter& w) const {
  w.set("url", url);
  w.set("method", method);
  w.set("headers", headers);
  // An absent body leaves the key out rather than writing null, and fromJSON reads a missing key
  // and a null as none alike.
  w.set("body", body);
}

RelayResponse RelayResponse::fromJSON(const JSON::ObjectReader& r) {
  // The status is decoded as a signed 64-bit integer, so a value above INT64_MAX fails with
  // JSONDecodingError.
  return RelayResponse{r.required<Bytes>("data"), r.required<std::int64_t>("status")};
}

void RelayResponse::toJSON(JSON::ObjectWriter& w) const {
  w.set("data", data);
  w.set("status", status);
}

std::string TunnelPayload::endpointHost() const {
  // Without a configuration there is no host to fall back on. A resolved endpoint, when present,
  // overrides the configured host, but it must pass isIPv4Literal, or the call fails with
  // invalidConfiguration.
  if (!connection.configuration) throw ClientError(ClientError::invalidConfiguration);
  if (!resolvedEndpoint) return connection.configuration->endpointHost;
  if (!isIPv4Literal(*resolvedEndpoint)) throw ClientError(ClientError::invalidConfiguration);
  return *resolvedEndpoint;
}

TunnelPayload TunnelPayload::fromJSON(const JSON::ObjectReader& r) {
  return TunnelPayload{r.required<Connection>("connection"), r.required<Bytes>("privateKey"),
                       r.optional<std::string>("resolvedEndpoint"),
                       r.optional<std::map<std::string, std::string>>("controlAddresses")};
}

void TunnelPayload::toJSON(JSON::ObjectWriter& w) const {
  w.set("connection", connection);
  w.set("privateKey", privateKey);
  w.set("resolvedEndpoint", resolvedEndpoint);
  w.set("controlAddresses", controlAddresses);
}

ProviderMessage ProviderMessage::fromJSON(const JSON::ObjectReader& r) {
  return ProviderMessage{r.required<std::string>("action"), r.optional<RelayRequest>("request"),
                         r.optional<TunnelPayload>("payload")};
}

void ProviderMessage::toJSON(JSON::ObjectWriter& w) const {
  w.set("action", action);
  w.set("request", request);
  w.set("payload", payload);
}

TunnelHealth TunnelHealth::fromJSON(const JSON::ObjectReader& r) {
  // The byte counters reject negative numbers, and the handshake is optional. A written handshake
  // keeps only whole seconds, because the date formatter drops any sub-second part.
  return TunnelHealth{r.required<bool>("blocked"), r.optional<Date>("handshake"),
                      r.required<std::uint64_t>("rxBytes"), r.required<std::uint64_t>("txBytes")};
}

void TunnelHealth::toJSON(JSON::ObjectWriter& w) const {
  w.set("blocked", blocked);
  w.set("handshake", handshake);
  w.set("rxBytes", rxBytes);
  w.set("txBytes", txBytes);
}

}  // namespace vz
