// The external user agent of the browser sign-in: hands the authorization address to the
// user's default browser.
#pragma once

#include <functional>
#include <memory>

#include "app/auth/authorization_flow.h"
#include "app/platform/url_opener.h"

namespace vz {

/// Has no state of its own besides the opener; there is no window of its own to close.
class SystemBrowser final : public ExternalUserAgent {
 public:
  /// Opens addresses with `opener`; without one nothing can be presented.
  explicit SystemBrowser(std::shared_ptr<URLOpener> opener);

  /// Opens the request's browser address; false when there is none or the opener refused.
  bool present(const AuthorizationRequest& request, AuthorizationFlow& flow) override;

  /// Calls `completion` at once.
  void dismiss(bool animated, std::function<void()> completion) override;

 private:
  std::shared_ptr<URLOpener> opener_;
};

}  // namespace vz
