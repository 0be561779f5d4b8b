/*
 * Adapts an AppModel to the ModelSource interface. The constructor subscribes to the model's
 * twelve published fields, and to its login-item controller when it has one. Every notification
 * goes through changed() to the one handler set by setChangeHandler. The getters read the model
 * and the actions forward to it. Each login-item call is guarded, so a model without a controller
 * reports false and ignores the request.
 */
#include "app/ui/app_model_source.h"

namespace vz {

AppModelSource::AppModelSource(std::shared_ptr<AppModel> model) : model_(std::move(model)) {
  // Each field tells after it stored its value, so the bridge reads the new state.
  const auto tell = [this](const auto&) { changed(); };
  // The returned Cancellable handles are kept in subscriptions_ next to the model they came from.
  subscriptions_.push_back(model_->phase.subscribe(tell));
  subscriptions_.push_back(model_->customer.subscribe(tell));
  subscriptions_.push_back(model_->access.subscribe(tell));
  subscriptions_.push_back(model_->subscription.subscribe(tell));
  subscriptions_.push_back(model_->locations.subscribe(tell));
  subscriptions_.push_back(model_->selectedLocation.subscribe(tell));
  subscriptions_.push_back(model_->errorKey.subscribe(tell));
  subscriptions_.push_back(model_->supportID.subscribe(tell));
  subscriptions_.push_back(model_->busy.subscribe(tell));
  subscriptions_.push_back(model_->received.subscribe(tell));
  subscriptions_.push_back(model_->sent.subscribe(tell));
  subscriptions_.push_back(model_->language.subscribe(tell));
  // The model's loginItem is optional; without it no subscription is made and
  // loginItemSubscription_ keeps its default value.
  if (model_->loginItem)
    loginItemSubscription_ = model_->loginItem->subscribe([this] { changed(); });
}

void AppModelSource::changed() {
  // A notification that arrives before a handler is set, including one during construction, is
  // dropped.
  if (onChange_) onChange_();
}

// Replaces any earlier handler; an empty function turns notifications off.
void AppModelSource::setChangeHandler(std::function<void()> onChange) {
  onChange_ = std::move(onChange);
}

std::string AppModelSource::phase() const {
  return std::string(AppModel::rawValue(*model_->phase));
}

bool AppModelSource::loginItemEnabled() const {
  // With no controller, each login-item query answers false, so the window sees the setting as
  // off, not awaiting approval and not failed.
  return model_->loginItem && model_->loginItem->isEnabled();
}
bool AppModelSource::loginItemRequiresApproval() const {
  return model_->loginItem && model_->loginItem->requiresApproval();
}
bool AppModelSource::loginItemFailed() const {
  return model_->loginItem && model_->loginItem->failed();
}
void AppModelSource::setLoginItemEnabled(bool enabled) {
  if (model_->loginItem) model_->loginItem->setEnabled(enabled);
}
void AppModelSource::refreshLoginItemStatus() {
  if (model_->loginItem) model_->loginItem->refreshStatus();
}
void AppModelSource::openLoginItemSettings() {
  if (model_->loginItem) model_->loginItem->openSystemSettings();
}
void AppModelSource::configureLoginItemDefault() {
  if (model_->loginItem) model_->loginItem->configureDefault();
}

}  // namespace vz
