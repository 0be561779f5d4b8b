// What the window and the tray icon read from the application model and ask of it: the model's
// published fields, its actions and its launch-at-login controller. The views reach the model
// only through this interface (the application model through `AppModelSource`, scripted models
// in the tests).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/api_records.h"
#include "core/async/task.h"

namespace vz {

/// Every call is made on the main executor. Actions return at once; the work they start runs
/// on the main executor and shows up as changes of the published fields.
class ModelSource {
 public:
  virtual ~ModelSource() = default;

  // Published fields of the model.

  /// The phase's raw value ("signedOut", "connected", ...), also its text's key.
  virtual std::string phase() const = 0;
  virtual std::optional<Customer> customer() const = 0;
  virtual std::optional<Access> access() const = 0;
  virtual std::optional<Subscription> subscription() const = 0;
  virtual std::vector<Location> locations() const = 0;
  /// The chosen location's id; empty when none.
  virtual std::string selectedLocation() const = 0;
  virtual std::optional<std::string> errorKey() const = 0;
  virtual std::optional<std::string> supportID() const = 0;
  virtual bool busy() const = 0;
  virtual std::uint64_t received() const = 0;
  virtual std::uint64_t sent() const = 0;
  virtual std::string language() const = 0;
  /// Preview mode with fixed data; constant for the run.
  virtual bool preview() const = 0;

  /// The text of `key` in the chosen language; the key itself when the table lacks it.
  virtual std::string localizedText(const std::string& key) const = 0;

  /// `onChange` runs on the main executor after any published field of the model or of the
  /// login-item controller was assigned. One handler; a new one replaces the old.
  virtual void setChangeHandler(std::function<void()> onChange) = 0;

  // Setters of published fields the window writes.

  virtual void setSelectedLocation(std::string id) = 0;
  /// Also stores the choice for the next launch, outside preview mode.
  virtual void setLanguage(std::string code) = 0;
  virtual void setErrorKey(std::optional<std::string> key) = 0;

  // Actions.

  virtual void start() = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  virtual void switchLocation() = 0;
  virtual void signIn(std::string username, std::string password, std::string totp,
                      bool remember) = 0;
  virtual void signInWithBrowser(bool remember) = 0;
  virtual void cancelSignIn() = 0;
  virtual void refreshAccount() = 0;
  virtual void signOut() = 0;
  /// The website's subscription page when `subscription` is true, else the profile page.
  virtual void openAccountPage(bool subscription) = 0;
  virtual void forgetDevice() = 0;
  /// Releases the connection (or signs out fully) before the application quits; never fails.
  virtual Task<> prepareForQuit() = 0;

  // The launch-at-login controller.

  /// On while the login item is enabled or waits for the user's approval.
  virtual bool loginItemEnabled() const = 0;
  virtual bool loginItemRequiresApproval() const = 0;
  /// The last change of the login item failed.
  virtual bool loginItemFailed() const = 0;
  virtual void setLoginItemEnabled(bool enabled) = 0;
  virtual void refreshLoginItemStatus() = 0;
  virtual void openLoginItemSettings() = 0;
  /// The one-time automatic switch-on at the first launch of an installed copy.
  virtual void configureLoginItemDefault() = 0;
};

}  // namespace vz
