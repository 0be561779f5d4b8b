// A scripted model for the window's tests: the model's preview data and the preview behaviour
// of its actions, with every field settable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ui/model_source.h"
#include "core/async/executor.h"

namespace vz {

/// Starts with the phase "loading" and nothing loaded; `start` fills the fixtures as the
/// arguments ask ("--language CODE", "--no-plan", "--connected", "--welcome"). The actions
/// behave as the model's do in preview mode: connect shows "connected" at once, disconnect
/// "disconnected", sign-out and quit clear the customer; nothing else happens. Every field can
/// also be set directly; tests derive from it to script the model outside preview mode.
class FakeModelSource : public ModelSource {
 public:
  /// The text of a key in a language; by default the key itself.
  using TextLookup =
      std::function<std::string(const std::string& language, const std::string& key)>;

  FakeModelSource(Executor& executor, std::vector<std::string> arguments, TextLookup texts = {});

  std::string phase() const override { return phase_; }
  std::optional<Customer> customer() const override { return customer_; }
  std::optional<Access> access() const override { return access_; }
  std::optional<Subscription> subscription() const override { return subscription_; }
  std::vector<Location> locations() const override { return locations_; }
  std::string selectedLocation() const override { return selectedLocation_; }
  std::optional<std::string> errorKey() const override { return errorKey_; }
  std::optional<std::string> supportID() const override { return supportID_; }
  bool busy() const override { return busy_; }
  std::uint64_t received() const override { return received_; }
  std::uint64_t sent() const override { return sent_; }
  std::string language() const override { return language_; }
  bool preview() const override { return true; }
  std::string localizedText(const std::string& key) const override;
  void setChangeHandler(std::function<void()> onChange) override;

  void setSelectedLocation(std::string id) override;
  void setLanguage(std::string code) override;
  void setErrorKey(std::optional<std::string> key) override;

  void start() override;
  void connect() override;
  void disconnect() override;
  void switchLocation() override {}
  void signIn(std::string username, std::string password, std::string totp, bool remember) override;
  void signInWithBrowser(bool) override {}
  void cancelSignIn() override;
  void refreshAccount() override {}
  void signOut() override;
  void openAccountPage(bool) override {}
  void forgetDevice() override {}
  Task<> prepareForQuit() override;

  bool loginItemEnabled() const override { return loginItemEnabled_; }
  bool loginItemRequiresApproval() const override { return loginItemRequiresApproval_; }
  bool loginItemFailed() const override { return loginItemFailed_; }
  void setLoginItemEnabled(bool) override {}
  void refreshLoginItemStatus() override {}
  void openLoginItemSettings() override { ++loginItemSettingsOpened; }
  void configureLoginItemDefault() override { ++loginItemConfigured; }

  // Direct access for tests: each setter notifies like a published field.
  void setPhase(std::string phase);
  void setCustomer(std::optional<Customer> customer);
  void setAccess(std::optional<Access> access);
  void setSubscription(std::optional<Subscription> subscription);
  void setLocations(std::vector<Location> locations);
  void setSupportID(std::optional<std::string> id);
  void setBusy(bool busy);
  void setCounters(std::uint64_t received, std::uint64_t sent);
  void setLoginItem(bool enabled, bool requiresApproval, bool failed);

  /// How often some actions were called, for tests (most do nothing visible in preview mode).
  int signInCalls = 0;
  int disconnectCalls = 0;
  int loginItemSettingsOpened = 0;
  int loginItemConfigured = 0;

 private:
  bool hasArgument(const std::string& flag) const;
  void changed();

  Executor& executor_;
  std::vector<std::string> arguments_;
  TextLookup texts_;
  std::function<void()> onChange_;

  std::string phase_ = "loading";
  std::optional<Customer> customer_;
  std::optional<Access> access_;
  std::optional<Subscription> subscription_;
  std::vector<Location> locations_;
  std::string selectedLocation_;
  std::optional<std::string> errorKey_;
  std::optional<std::string> supportID_;
  bool busy_ = false;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
  std::string language_ = "en";
  bool loginItemEnabled_ = false;
  bool loginItemRequiresApproval_ = false;
  bool loginItemFailed_ = false;
};

}  // namespace vz
