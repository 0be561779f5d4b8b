// Authentication: the one sign-in session of the application. It keeps the user's tokens, hands
// a usable access token to every API request (one refresh at a time, shared by every caller),
// signs in with a password or in the browser, restores a remembered session and builds the
// address that ends a browser session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/auth/authorization_flow.h"
#include "app/auth/credentials.h"
#include "app/model/authentication_session.h"
#include "app/platform/app_activator.h"
#include "app/platform/url_opener.h"
#include "core/api_records.h"
#include "core/async/task_handle.h"
#include "core/http_transport.h"
#include "core/secret_store.h"
#include "core/token_validation.h"

namespace vz {

class LoopbackRedirectListener;
class SystemBrowser;

/// Runs on the main executor: every operation is called and awaited there. Always owned by a
/// std::shared_ptr (`make`): a running operation and the shared refresh task hold the session,
/// the browser sign-in's time-out holds it only weakly.
///
/// Errors: `ClientError` cases as each operation says; `HTTPFailure` for a refused grant;
/// `CancellationError` when the calling task is cancelled at a check point; `OAuthError` from
/// the browser flow; transport, decoding and secret-store errors unchanged. No error text and no
/// log line carries a password, a token or an authorization code.
class Authentication final : public AuthenticationSession,
                             public std::enable_shared_from_this<Authentication> {
 public:
  /// The secret-store account of the remembered session.
  static constexpr char kCredentialsAccount[] = "credentials";
  /// The loopback port of the browser sign-in's redirect.
  static constexpr int kLoopbackPort = 43821;

  /// What the browser sign-in uses besides the session's transport.
  struct BrowserParts {
    /// Opens the authorization address in the user's browser; without one the browser sign-in
    /// fails with `OAuthError::browserUnavailable`.
    std::shared_ptr<URLOpener> urlOpener;
    /// Sends the code exchange, directly and never through the tunnel's relay; none: a
    /// `DirectTransport` with the environment's development overrides, made for each browser
    /// sign-in.
    std::shared_ptr<HTTPTransport> exchangeTransport;
  };

  /// A signed-out session whose identity requests go through `transport` (which must outlive
  /// it) and whose remembered session lives in `keychain`.
  static std::shared_ptr<Authentication> make(
      HTTPTransport& transport, std::shared_ptr<SecretStore> keychain = makeDefaultKeychain(),
      BrowserParts browser = {});

  /// The Secret Service store of the application ("zez.uviduvureda.zivud", no access group).
  static std::shared_ptr<SecretStore> makeDefaultKeychain();

  ~Authentication() override;

  /// Brings the application to the front after a browser sign-in; a no-op until set.
  void setActivator(std::shared_ptr<AppActivator> activator);

  std::optional<std::string> subject() const override;
  bool remembersLogin() const override { return remembersLogin_; }
  Task<bool> restore() override;
  Task<> signIn(std::string username, std::string password, std::string totp,
                bool remember) override;
  Task<> registerWithBrowser(bool remember) override;
  Task<std::string> accessToken(bool forceRefresh) override;
  void cancelBrowserSignIn() override;
  void resetSession() override;
  std::optional<URL> endSessionURL() const override;

  /// Makes `credentials` the current session, writing them to the secret store first when the
  /// session is remembered; a failed write leaves the previous credentials in place.
  void storeCredentials(Credentials credentials);

  /// Fetches the identity record from the API and then the discovery document, checks both and
  /// keeps the document; nothing is kept when a step fails. Throws `invalidIdentity` for a
  /// record or document that does not match the built-in values and for a discovery status
  /// other than 200; `HTTPFailure`, transport and decoding errors unchanged.
  Task<> loadDiscovery();

  /// Fetches the key set (never cached) and verifies `idToken` with `TokenValidation::verify`.
  /// Throws `invalidIdentity` without a request when no discovery document is kept, and for a
  /// key-set status other than 200.
  Task<VerifiedIdentity> verifyIdentityToken(std::string idToken,
                                             std::optional<std::string> expectedNonce,
                                             std::optional<std::string> expectedSubject);

  /// The current session, none when signed out.
  const std::optional<Credentials>& credentials() const { return credentials_; }
  /// The checked discovery document, once loaded.
  const std::optional<Discovery>& discovery() const { return discovery_; }
  /// Whether a browser sign-in is waiting for its redirect.
  bool browserSignInPending() const { return listener_ != nullptr; }

 private:
  Authentication(HTTPTransport& transport, std::shared_ptr<SecretStore> keychain,
                 BrowserParts browser);

  Task<Credentials> refreshCredentials(Credentials credentials, std::string epoch);
  static Task<Credentials> runRefresh(std::shared_ptr<Authentication> self, Credentials credentials,
                                      std::string epoch);
  static Task<> browserTimeout(std::weak_ptr<Authentication> session);
  Task<AuthorizationTokens> waitForFlow(AuthorizationRequest request,
                                        std::shared_ptr<LoopbackRedirectListener> listener,
                                        std::shared_ptr<HTTPTransport> exchangeTransport);
  Task<> completeBrowserSignIn(AuthorizationTokens tokens, std::string nonce, std::string epoch);

  const std::shared_ptr<SecretStore> keychain_;
  std::optional<Credentials> credentials_;
  TaskHandle<Credentials> refresh_;
  std::string epoch_;
  std::shared_ptr<LoopbackRedirectListener> listener_;
  std::shared_ptr<AuthorizationFlow> flow_;
  const std::shared_ptr<SystemBrowser> browser_;
  bool remembersLogin_ = false;
  HTTPTransport& transport_;
  std::optional<Discovery> discovery_;
  const std::shared_ptr<HTTPTransport> exchangeTransport_;
  std::shared_ptr<AppActivator> activator_;
};

}  // namespace vz
