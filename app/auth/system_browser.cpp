/*
 * Presents the sign-in by handing the request's browser address to the opener; dismissing has no
 * window to close, so it only runs the completion.
 */
#include "app/auth/system_browser.h"

#include <utility>

namespace vz {

SystemBrowser::SystemBrowser(std::shared_ptr<URLOpener> opener) : opener_(std::move(opener)) {}

bool SystemBrowser::present(const AuthorizationRequest& request, AuthorizationFlow&) {
  const std::optional<URL> url = request.browserURL();
  if (!url || !opener_) return false;
  return opener_->open(*url);
}

void SystemBrowser::dismiss(bool, std::function<void()> completion) {
  if (completion) completion();
}

}  // namespace vz
