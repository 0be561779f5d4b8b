// The user's small choices that survive a restart ("language", "launchAtLoginConfigured"). The
// standard instance is a JSON file under $XDG_CONFIG_HOME/vudedarezor/; tests and the preview
// install their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vz {

/// Values stored by key. Reads never fail (an unreadable store reads as empty); a write that
/// cannot be stored keeps the value in memory for this run.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  /// The value under `key` when it is a string; none when absent or of another type.
  virtual std::optional<std::string> string(const std::string& key) const = 0;
  /// The value under `key` when it is a Boolean; none when absent or of another type.
  virtual std::optional<bool> boolean(const std::string& key) const = 0;

  virtual void setString(const std::string& key, const std::string& value) = 0;
  virtual void setBoolean(const std::string& key, bool value) = 0;

  /// The process's standard defaults: the file-backed store, unless `setStandard` replaced it.
  static std::shared_ptr<UserDefaults> standard();
  /// Replaces the standard defaults (tests); nullptr restores the file-backed store.
  static void setStandard(std::shared_ptr<UserDefaults> defaults);
};

}  // namespace vz
