// A UserDefaults for tests and the preview: values in memory, with a log of every write so a
// test can check what was stored and when.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/user_defaults.h"

namespace vz {

class InMemoryUserDefaults final : public UserDefaults {
 public:
  using Value = std::variant<std::string, bool>;
  struct Write {
    std::string key;
    Value value;
    friend bool operator==(const Write&, const Write&) = default;
  };

  InMemoryUserDefaults() = default;
  explicit InMemoryUserDefaults(std::map<std::string, Value> values);

  std::optional<std::string> string(const std::string& key) const override;
  std::optional<bool> boolean(const std::string& key) const override;
  void setString(const std::string& key, const std::string& value) override;
  void setBoolean(const std::string& key, bool value) override;

  /// Every set call so far, oldest first (also writes of an unchanged value).
  std::vector<Write> writes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
  std::vector<Write> writes_;
};

}  // namespace vz
