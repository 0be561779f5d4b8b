// A secret store in memory, for tests of the layers above the keychain: it keeps the items in
// a map the test can inspect and can be told to fail like a keyring that is locked or gone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/secret_store.h"

namespace vz {

class InMemorySecretStore final : public SecretStore {
 public:
  /// While set, the operation throws `ClientError::keychainFailure` and changes nothing.
  struct Failures {
    bool read = false;
    bool write = false;
    bool remove = false;
  };

  std::optional<Bytes> read(const std::string& account) const override;
  void write(const Bytes& data, const std::string& account) override;
  void remove(const std::string& account) override;

  /// A copy of every stored item by account.
  std::map<std::string, Bytes> items() const;
  void setItems(std::map<std::string, Bytes> items);

  void setFailures(Failures failures);

  /// How many writes and removes succeeded, so a test can tell that nothing was stored.
  int writeCount() const;
  int removeCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Bytes> items_;
  Failures failures_;
  int writes_ = 0;
  int removes_ = 0;
};

}  // namespace vz
