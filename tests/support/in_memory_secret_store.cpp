/*
 * Keeps secrets in a map guarded by one mutex, so tests may call it from several threads. Each
 * operation checks its failure flag first and throws without touching the map. Only successful
 * writes and removes are counted.
 */
#include "tests/support/in_memory_secret_store.h"

#include <utility>

#include "core/client_error.h"

namespace vz {

std::optional<Bytes> InMemorySecretStore::read(const std::string& account) const {
  std::lock_guard lock(mutex_);
  if (failures_.read) throw ClientError(ClientError::keychainFailure);
  const auto found = items_.find(account);
  if (found == items_.end()) return std::nullopt;
  // Returns a copy of the stored bytes. A missing account gives nullopt rather than an error.
  return found->second;
}

void InMemorySecretStore::write(const Bytes& data, const std::string& account) {
  std::lock_guard lock(mutex_);
  if (failures_.write) throw ClientError(ClientError::keychainFailure);
  items_[account] = data;
  ++writes_;
}

void InMemorySecretStore::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  if (failures_.remove) throw ClientError(ClientError::keychainFailure);
  // Removing an absent account is not an error and still counts as a remove.
  items_.erase(account);
  ++removes_;
}

std::map<std::string, Bytes> InMemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

void InMemorySecretStore::setItems(std::map<std::string, Bytes> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
}

void InMemorySecretStore::setFailures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = failures;
}

int InMemorySecretStore::writeCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int InMemorySecretStore::removeCount() const {
  std::lock_guard lock(mutex_);
  return removes_;
}

}  // namespace vz
