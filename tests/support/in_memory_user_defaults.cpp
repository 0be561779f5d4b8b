/*
 * Stores string and boolean values in a map under a mutex and appends every set call to a write
 * log.
 */
#include "tests/support/in_memory_user_defaults.h"

#include <utility>

namespace vz {

InMemoryUserDefaults::InMemoryUserDefaults(std::map<std::string, Value> values)
    : values_(std::move(values)) {}

std::optional<std::string> InMemoryUserDefaults::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  // A key that holds the other type reads as absent: after setBoolean("k", true), string("k")
  // returns nullopt.
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

std::optional<bool> InMemoryUserDefaults::boolean(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}

void InMemoryUserDefaults::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  // Assignment replaces a value of either type, so a key takes the type of its latest setter.
  values_[key] = value;
  writes_.push_back({key, value});
}

void InMemoryUserDefaults::setBoolean(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  writes_.push_back({key, value});
}

// Returns a copy, so the test reads a snapshot that later writes do not change.
std::vector<InMemoryUserDefaults::Write> InMemoryUserDefaults::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace vz
