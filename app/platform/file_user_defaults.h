// The standard user defaults on Linux: one JSON object in a file, read once and rewritten
// atomically on every change.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/platform/user_defaults.h"

namespace vz {

/// A UserDefaults stored in the JSON file `path` (an object of keys to values; keys it does not
/// know are kept). A file that cannot be read or is not a JSON object reads as empty and is
/// moved aside to `<path>.corrupt` (replacing an older one) before anything is written, so it
/// is never overwritten; when it cannot be moved, changes stay in memory for the run. The folder is
/// created (mode 0700) on the first write. Creating one removes the temporary files that earlier
/// runs left when they died while saving (`removeLeftoverTemporaries`). Thread-safe.
class FileUserDefaults final : public UserDefaults {
 public:
  explicit FileUserDefaults(std::filesystem::path path);

  /// $XDG_CONFIG_HOME/vudedarezor/defaults.json (HOME/.config when XDG_CONFIG_HOME is unset).
  static std::filesystem::path standardPath();

  std::optional<std::string> string(const std::string& key) const override;
  std::optional<bool> boolean(const std::string& key) const override;
  void setString(const std::string& key, const std::string& value) override;
  void setBoolean(const std::string& key, bool value) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  void set(const std::string& key, nlohmann::json value);
  void save();

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::json values_ = nlohmann::json::object();
  // Set when an unreadable file could not be moved aside: writing would destroy it.
  bool memoryOnly_ = false;
};

}  // namespace vz
