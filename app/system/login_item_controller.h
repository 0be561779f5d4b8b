// Launch at login: the application's XDG autostart entry, its status for the window's
// launch-at-login controls, the one-time automatic switch-on of an installed copy, and whether
// this launch came from the login item.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/platform/logger.h"
#include "app/platform/url_opener.h"
#include "app/platform/user_defaults.h"
#include "app/system/xdg_autostart.h"

namespace vz {

/// All operations are synchronous and run on the main thread. Register and unregister failures
/// show only in `failed` and an error log line; nothing here throws.
class LoginItemController {
 public:
  using Status = LoginItemStatus;

  /// Reads the status at once; `failed` starts false. `opener` opens the autostart folder for
  /// `openSystemSettings` (xdg-open when null).
  explicit LoginItemController(std::shared_ptr<UserDefaults> defaults = UserDefaults::standard(),
                               XdgAutostart autostart = XdgAutostart::forThisProcess(),
                               std::shared_ptr<URLOpener> opener = nullptr);

  /// The login item's status as last read.
  Status status() const { return status_; }
  /// The last register or unregister call failed; stays true until the next `setEnabled`.
  bool failed() const { return failed_; }
  /// The one-time flag's user-defaults key, "launchAtLoginConfigured".
  const std::string& configuredKey() const { return configuredKey_; }

  /// The checkbox's value: enabled or waiting for approval.
  bool isEnabled() const;
  bool requiresApproval() const;

  /// Reads the status, stores it and logs it.
  void refreshStatus();
  /// Sets the one-time flag, clears `failed`, registers (unless already enabled) or
  /// unregisters, and refreshes the status.
  void setEnabled(bool enabled);
  /// Switches launch at login on once for a copy installed under /usr/ (not /usr/local/), unless
  /// it was configured before; any other copy returns without reading, writing or logging.
  void configureDefault();
  /// Opens the autostart folder in the file manager.
  void openSystemSettings();

  /// Whether this launch came from the login item: the arguments after the program name hold
  /// "--login-item".
  static bool launchedAsLoginItem(const std::vector<std::string>& arguments);

  /// Cancels its observer when destroyed; may outlive the controller.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> observers,
                 std::uint64_t id);
    ~Subscription();
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    void reset();
    std::weak_ptr<std::map<std::uint64_t, std::function<void()>>> observers_;
    std::uint64_t id_ = 0;
  };
  /// Calls `onChange` after every assignment of `status` or `failed`, also of an unchanged
  /// value, until the subscription is destroyed.
  [[nodiscard]] Subscription subscribe(std::function<void()> onChange);

 private:
  void setStatus(Status status);
  void setFailed(bool failed);
  void notify();

  Status status_;
  bool failed_ = false;
  std::shared_ptr<UserDefaults> defaults_;
  std::string configuredKey_ = "launchAtLoginConfigured";
  Logger logger_;
  XdgAutostart autostart_;
  std::shared_ptr<URLOpener> opener_;
  std::shared_ptr<std::map<std::uint64_t, std::function<void()>>> observers_;
  std::uint64_t nextObserver_ = 1;
};

}  // namespace vz
