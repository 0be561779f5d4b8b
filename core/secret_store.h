// Where the client keeps what must survive a restart but never lie in a plain file: the sign-in
// session, the installation record with the device's private key, the recorded attempt.
#pragma once

#include <optional>
#include <string>

#include "core/types.h"

namespace vz {

/// Byte items stored under an account name. Every operation is synchronous and throws
/// `ClientError::keychainFailure` and nothing else; a missing item is never an error.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  /// The data stored under `account`, or none when there is no such item.
  virtual std::optional<Bytes> read(const std::string& account) const = 0;

  /// Stores `data` under `account`, replacing the data of an existing item or creating it.
  virtual void write(const Bytes& data, const std::string& account) = 0;

  /// Removes the item stored under `account`; removing a missing item succeeds.
  virtual void remove(const std::string& account) = 0;
};

}  // namespace vz
