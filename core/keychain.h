// The secret store on the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC), reached
// through libsecret: items live in the user's default collection, the login keyring.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/secret_store.h"

namespace vz {

/// Items are identified by (service, account) and carry the label "VudedareZOR: <account>" so a
/// person recognises them in a keyring manager. No operation ever asks the user to unlock a
/// keyring: a matching item in a locked collection, or a locked default collection on write,
/// fails with `keychainFailure` instead of reading as absent. Blocks the calling thread for
/// the duration of its D-Bus calls.
class Keychain final : public SecretStore {
 public:
  explicit Keychain(std::string service, std::optional<std::string> group = std::nullopt);

  /// The attribute "service" of every item this store touches.
  std::string service;
  /// The access group; sent as the attribute "group" only when `sendsGroup(group)` holds.
  std::optional<std::string> group;

  /// A group is sent only when present, not empty and free of an unexpanded "$(" build
  /// variable.
  static bool sendsGroup(const std::optional<std::string>& group);

  /// The item attributes shared by every operation on `account` (without the schema name,
  /// which libsecret adds).
  std::map<std::string, std::string> baseQuery(const std::string& account) const;

  std::optional<Bytes> read(const std::string& account) const override;
  void write(const Bytes& data, const std::string& account) override;
  void remove(const std::string& account) override;
};

}  // namespace vz
