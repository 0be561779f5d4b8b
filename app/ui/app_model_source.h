// The application model as the window's source: its published fields, actions and
// launch-at-login controller behind the interface the bridge reads.
#pragma once

#include <memory>
#include <vector>

#include "app/model/app_model.h"
#include "app/system/login_item_controller.h"
#include "app/ui/model_source.h"

namespace vz {

/// Holds the model (and so its collaborators) for as long as it lives; every call is made on
/// the model's executor.
class AppModelSource final : public ModelSource {
 public:
  // Subscribes at once, so a handler set later sees every change from that point on.
  explicit AppModelSource(std::shared_ptr<AppModel> model);

  // Gives direct access to the underlying model, outside the ModelSource interface.
  AppModel& model() { return *model_; }

  // The phase is turned into a string through AppModel::rawValue. The other getters dereference a
  // published field and return a copy of its current value.
  std::string phase() const override;
  std::optional<Customer> customer() const override { return *model_->customer; }
  std::optional<Access> access() const override { return *model_->access; }
  std::optional<Subscription> subscription() const override { return *model_->subscription; }
  std::vector<Location> locations() const override { return *model_->locations; }
  std::string selectedLocation() const override { return *model_->selectedLocation; }
  std::optional<std::string> errorKey() const override { return *model_->errorKey; }
  std::optional<std::string> supportID() const override { return *model_->supportID; }
  bool busy() const override { return *model_->busy; }
  std::uint64_t received() const override { return *model_->received; }
  std::uint64_t sent() const override { return *model_->sent; }
  std::string language() const override { return *model_->language; }
  // preview is read as a plain member, not dereferenced like the published fields, and the
  // constructor subscribes to nothing for it.
  bool preview() const override { return model_->preview; }
  std::string localizedText(const std::string& key) const override {
    return model_->localizedText(key);
  }
  void setChangeHandler(std::function<void()> onChange) override;

  // These setters write straight into the model's published fields. The change reaches the handler
  // through the subscriptions made in the constructor, not through these setters.
  void setSelectedLocation(std::string id) override { model_->selectedLocation = std::move(id); }
  void setLanguage(std::string code) override { model_->language = std::move(code); }
  void setErrorKey(std::optional<std::string> key) override { model_->errorKey = std::move(key); }

  // Actions forward to the model as they are; any state they change comes back through the field
  // subscriptions.
  void start() override { model_->start(); }
  void connect() override { model_->connect(); }
  void disconnect() override { model_->disconnect(); }
  void switchLocation() override { model_->switchLocation(); }
  void signIn(std::string username, std::string password, std::string totp,
              bool remember) override {
    // The credentials are moved on, so they are not copied again here.
    model_->signIn(std::move(username), std::move(password), std::move(totp), remember);
  }
  void signInWithBrowser(bool remember) override { model_->signInWithBrowser(remember); }
  void cancelSignIn() override { model_->cancelSignIn(); }
  void refreshAccount() override { model_->refreshAccount(); }
  void signOut() override { model_->signOut(); }
  void openAccountPage(bool subscription) override { model_->openAccountPage(subscription); }
  void forgetDevice() override { model_->forgetDevice(); }
  // Returns the model's own task; the caller awaits it to complete the quit.
  Task<> prepareForQuit() override { return model_->prepareForQuit(); }

  bool loginItemEnabled() const override;
  bool loginItemRequiresApproval() const override;
  bool loginItemFailed() const override;
  void setLoginItemEnabled(bool enabled) override;
  void refreshLoginItemStatus() override;
  void openLoginItemSettings() override;
  void configureLoginItemDefault() override;

 private:
  // Calls onChange_ when one is set.
  void changed();

  // Shared ownership keeps the model alive for as long as this source exists.
  std::shared_ptr<AppModel> model_;
  std::function<void()> onChange_;
  // One handle per subscribed field, twelve in all, filled by the constructor.
  std::vector<Cancellable> subscriptions_;
  // Keeps its default value when the model has no login-item controller.
  LoginItemController::Subscription loginItemSubscription_;
};

}  // namespace vz
