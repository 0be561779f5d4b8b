// The model's one way to the sign-in session (`Authentication` in the application, a scripted
// fake in tests).
#pragma once

#include <optional>
#include <string>

#include "core/async/task.h"
#include "core/url.h"

namespace vz {

/// Every call is made on the main executor; the asynchronous ones suspend without blocking it.
class AuthenticationSession {
 public:
  virtual ~AuthenticationSession() = default;

  /// The signed-in user's subject; none when nobody is signed in.
  virtual std::optional<std::string> subject() const = 0;

  /// True when the user chose to stay signed in.
  virtual bool remembersLogin() const = 0;

  /// True when a saved session was restored and a token is usable; false when there is
  /// nothing to restore.
  virtual Task<bool> restore() = 0;

  /// Password sign-in; `totp` is the one-time code, empty when none. On return the session is
  /// signed in, and kept in the secret store when `remember` is true.
  virtual Task<> signIn(std::string username, std::string password, std::string totp,
                        bool remember) = 0;

  /// Registration or sign-in in the system browser; on return the session is signed in.
  virtual Task<> registerWithBrowser(bool remember) = 0;

  /// A usable bearer access token; `forceRefresh` refreshes it even while it is fresh.
  virtual Task<std::string> accessToken(bool forceRefresh) = 0;

  /// Abandons a browser sign-in in progress, so that the pending registration fails.
  virtual void cancelBrowserSignIn() = 0;

  /// Forgets the session in memory and in the secret store; throws the store's error.
  virtual void resetSession() = 0;

  /// The identity server's address that ends the current browser session, if any.
  virtual std::optional<URL> endSessionURL() const = 0;

  /// The token every authenticated API request carries: `accessToken(false)`.
  Task<std::string> currentAccessToken() { return accessToken(false); }
};

}  // namespace vz
