// The records the REST API and the identity server exchange with the client, with their JSON
// keys and the few rules that belong to them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/types.h"
#include "core/url.h"

namespace vz {

/// The service's description of its identity server (reply of GET /api/v1/identity).
struct Identity {
  std::string issuer;
  URL discoveryUrl;
  std::string desktopClientId;
  URL accountUrl;
  std::string scope;  // not checked

  /// Throws `invalidIdentity` unless issuer, client id, discovery and account addresses are
  /// exactly the built-in ones, checked in that order.
  void validateAgainstEnvironment() const;

  static Identity fromJSON(const JSON::ObjectReader& r);
};

/// The OpenID Connect discovery document of the identity realm; other keys are ignored.
struct Discovery {
  std::string issuer;
  URL authorizationEndpoint;  // "authorization_endpoint"
  URL tokenEndpoint;          // "token_endpoint"
  URL jwksURI;                // "jwks_uri"
  URL endSessionEndpoint;     // "end_session_endpoint"

  /// Throws `invalidIdentity` unless the issuer is the built-in one and every endpoint, in
  /// field order, is an https URL on the identity host under the realm path (port absent or
  /// 443, no user, password or fragment; a query is allowed).
  void validateEndpoints() const;

  static Discovery fromJSON(const JSON::ObjectReader& r);
};

/// The signed-in customer.
struct Customer {
  std::string id;
  std::optional<std::string> displayName{};
  std::string email;
  /// Chooses between the two texts of the window's access notice.
  bool emailVerified = false;
  std::string accountStatus;

  static Customer fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Customer&, const Customer&) = default;
};

/// Whether the account may use the VPN now.
struct Access {
  bool allowed = false;
  /// Machine code of the reason when not allowed.
  std::optional<std::string> denialCode{};
  std::optional<std::int64_t> maxRegisteredDevices{};
  std::optional<std::int64_t> maxConcurrentDeviceConnections{};

  static Access fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Access&, const Access&) = default;
};

/// The account's subscription.
struct Subscription {
  struct Plan {
    std::string name;
    static Plan fromJSON(const JSON::ObjectReader& r);
    friend bool operator==(const Plan&, const Plan&) = default;
  };

  std::string status;
  std::optional<Plan> plan{};
  std::optional<Date> paidUntil{};
  std::optional<Date> trialUntil{};

  /// The plan's name, trimmed, while the subscription is paid (`paidUntil` later than `now`) or
  /// in a trial ("trialing" and `trialUntil` later than `now`); none otherwise or when the
  /// trimmed name is empty.
  std::optional<std::string> activePlanName(Date now) const;

  static Subscription fromJSON(const JSON::ObjectReader& r);
};

/// A VPN location; lists identify it by `id`, equality compares every field.
struct Location {
  std::string id;
  std::string name;
  std::optional<std::string> region{};
  /// The location is in the customer's plan.
  bool allowed = false;
  /// The location can take connections now.
  bool available = false;

  static Location fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Location&, const Location&) = default;
};

/// A registered device.
struct Device {
  std::string id;
  std::string name;
  std::string status;  // "ACTIVE" is the usable state

  static Device fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Device&, const Device&) = default;
};

/// The body of a device registration; also kept in the stored installation record.
struct RegisterDevice {
  std::string name;
  std::string platform;
  /// Base64 text of the device's public key.
  std::string publicKey;
  std::string clientVersion;

  /// A registration of this client: `platform` is "LINUX", the value the service knows for
  /// this desktop client, and the client's version is "linux/0.1.0" unless given.
  RegisterDevice(std::string name, std::string publicKey,
                 std::string clientVersion = "linux/0.1.0");
  /// Memberwise, as read back from JSON.
  RegisterDevice(std::string name, std::string platform, std::string publicKey,
                 std::string clientVersion);

  static RegisterDevice fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const RegisterDevice&, const RegisterDevice&) = default;
};

/// The body of a connection request.
struct Connect {
  std::string deviceId;
  std::string locationId;

  static Connect fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Connect&, const Connect&) = default;
};

/// The body of a location switch.
struct SwitchLocation {
  std::string locationId;

  static SwitchLocation fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const SwitchLocation&, const SwitchLocation&) = default;
};

/// An asynchronous server operation; "PENDING", "SUCCEEDED" and "FAILED" are its states.
struct Operation {
  std::string id;
  std::string status;
  /// The connection the operation produced.
  std::optional<std::string> connectionId{};
  /// Machine code of the failure.
  std::optional<std::string> errorCode{};
  /// The server's address of the operation; polling goes by `id` instead.
  std::string statusUrl;

  static Operation fromJSON(const JSON::ObjectReader& r);
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Operation&, const Operation&) = default;
};

/// One sign-in session of the account.
struct AuthSession {
  std::string id;
  /// True for the session of this sign-in.
  bool current = false;

  static AuthSession fromJSON(const JSON::ObjectReader& r);
};

}  // namespace vz

template <>
struct std::hash<vz::Location> {
  std::size_t operator()(const vz::Location& location) const noexcept;
};
