// Brings the main window to the front for the model's collaborators (after a browser sign-in).
#pragma once

#include <QPointer>
#include <functional>

#include "app/platform/app_activator.h"
#include "app/ui/app_delegate.h"

namespace vz {

/// Does nothing once the delegate is gone, and before it is set.
class WindowActivator final : public AppActivator {
 public:
  void setDelegate(AppDelegate* delegate) { delegate_ = delegate; }
  void activate() override {
    if (delegate_) delegate_->showWindow();
  }

 private:
  QPointer<AppDelegate> delegate_;
};

}  // namespace vz
