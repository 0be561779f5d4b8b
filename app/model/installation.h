// The device installation of one account on this computer: the device's key, its registration
// and the server-side connection it holds or is acquiring. Kept as one JSON item in the secret
// store, so an interrupted connect, switch or release can be finished with the same keys later.
#pragma once

#include <optional>
#include <string>

#include "core/api_records.h"
#include "core/json.h"
#include "core/types.h"

namespace vz {

/// The server-side connection this device holds or is acquiring.
struct Attempt {
  /// "connect" or "switch": the request that creates or changes the connection.
  std::string kind;
  /// Idempotency key of that request (a UUID's canonical text).
  std::string key;
  /// Id of the location asked for.
  std::string location;
  std::optional<std::string> connectionID{};
  std::optional<std::string> operationID{};
  /// Idempotency key of the release request, made before the release is first sent.
  std::optional<std::string> disconnectKey{};
  std::optional<std::string> disconnectOperationID{};

  /// Requires `kind`, `key` and `location`; unknown keys are ignored.
  static Attempt fromJSON(const JSON::ObjectReader& r);
  /// Absent fields are left out.
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

/// The device installation of one account.
struct Installation {
  /// Raw 32-byte X25519 private key; written as Base64.
  Bytes privateKey;
  /// The registration body sent (or to be sent) to the service.
  RegisterDevice registration;
  /// Idempotency key of the registration request.
  std::string registrationKey;
  /// The server's device id, once the registration was confirmed.
  std::optional<std::string> deviceID{};
  /// The current connection attempt; none when none is recorded.
  std::optional<Attempt> attempt{};

  /// Requires `privateKey`, `registration` and `registrationKey`; unknown keys are ignored.
  static Installation fromJSON(const JSON::ObjectReader& r);
  /// Absent fields are left out.
  void toJSON(JSON::ObjectWriter& w) const;
  friend bool operator==(const Installation&, const Installation&) = default;
};

}  // namespace vz
