// The JSON vocabulary between the application and the packet-tunnel provider: the start
// payload, the messages to the running tunnel and their replies. Both sides read and write
// every record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/connection.h"
#include "core/json.h"
#include "core/types.h"
#include "core/url.h"
#include "core/url_request.h"

namespace vz {

/// One HTTP request for the tunnel side to send.
struct RelayRequest {
  URL url;
  /// "GET" when the source request had none.
  std::string method;
  /// Always written, empty when the source request had no header fields.
  std::map<std::string, std::string> headers;
  std::optional<Bytes> body{};

  RelayRequest(URL url, std::string method, std::map<std::string, std::string> headers,
               std::optional<Bytes> body);
  /// Takes URL, method (or "GET"), header fields and body of `request`. Callers pass only
  /// requests that `URLPolicy::allows`; one without URL throws `invalidIdentity`.
  explicit RelayRequest(const URLRequest& request);

  /// A request for the same URL, method, header fields and body, with a 60 s time-out.
  URLRequest urlRequest() const;

  static RelayRequest fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const RelayRequest&, const RelayRequest&) = default;
};

/// The reply to a relayed request.
struct RelayResponse {
  Bytes data;
  std::int64_t status = 0;

  static RelayResponse fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const RelayResponse&, const RelayResponse&) = default;
};

/// What the tunnel is given to bring up a connection or to replace the running one.
struct TunnelPayload {
  /// The leased connection with its tunnel configuration.
  Connection connection;
  /// The device's raw private key; never logged.
  Bytes privateKey;
  /// The VPN endpoint already resolved to a canonical IPv4 literal.
  std::optional<std::string> resolvedEndpoint{};
  /// Each control host mapped to its pre-resolved IPv4 literal (the control transport's table).
  std::optional<std::map<std::string, std::string>> controlAddresses{};

  /// The VPN endpoint to dial: the resolved address when there is one (it must be a canonical
  /// IPv4 literal), else the configured host. Throws `invalidConfiguration` when the connection
  /// has no configuration (even with a resolved address) or the resolved address is not
  /// canonical.
  std::string endpointHost() const;

  static TunnelPayload fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const TunnelPayload&, const TunnelPayload&) = default;
};

/// One message to the running tunnel: "http", "replace", "block" or "health".
struct ProviderMessage {
  std::string action;
  std::optional<RelayRequest> request{};
  std::optional<TunnelPayload> payload{};

  static ProviderMessage fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const ProviderMessage&, const ProviderMessage&) = default;
};

/// The tunnel's answer to a health message.
struct TunnelHealth {
  /// Whether the tunnel currently blocks traffic.
  bool blocked = false;
  /// Time of the tunnel's last handshake.
  std::optional<Date> handshake{};
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;

  static TunnelHealth fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const TunnelHealth&, const TunnelHealth&) = default;
};

}  // namespace vz
