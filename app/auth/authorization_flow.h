// The OAuth 2.0 authorization-code flow of the browser sign-in, for a native application: the
// authorization request with state, nonce and PKCE (S256), the redirect check, the code exchange
// at the token endpoint and the client's checks of the returned ID token's claims.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async/executor.h"
#include "core/async/task_handle.h"
#include "core/http_transport.h"
#include "core/types.h"
#include "core/url.h"

namespace vz {

/// A failure of the browser flow itself. `what()` names the kind and, for a refusal by the
/// identity server, its error code; never a code, a token or a state value.
class OAuthError : public std::runtime_error {
 public:
  enum class Kind {
    /// The browser could not be asked to open the authorization address.
    browserUnavailable,
    /// The redirect carried an "error" parameter.
    serverError,
    /// The redirect's "state" was missing or not the request's.
    stateMismatch,
    /// The redirect carried no authorization code.
    invalidRedirect,
    /// The token endpoint refused the code or answered something unreadable.
    tokenExchangeFailed,
    /// The exchanged ID token failed the audience, time or nonce checks.
    invalidIDToken,
    /// The loopback listener was cancelled (time-out or user cancel) before the redirect.
    listenerCancelled,
    /// The flow itself was cancelled.
    flowCancelled,
  };

  OAuthError(Kind kind, const std::string& detail);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

/// The last token reply of a completed flow; any member may be missing.
struct AuthorizationTokens {
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<std::string> idToken;
  /// The time the reply was read plus "expires_in" taken as whole seconds.
  std::optional<Date> accessTokenExpiresAt;
};

/// One authorization request with its own random state, nonce and PKCE verifier.
struct AuthorizationRequest {
  URL authorizationEndpoint;
  URL tokenEndpoint;
  std::string clientID;
  std::string scope;  // space-separated
  URL redirectURI;
  std::string responseType;
  std::string state;
  std::string nonce;
  std::string codeVerifier;

  /// A request whose state, nonce and code verifier are each 32 bytes from OpenSSL's secure
  /// random source, base64url without padding. Throws std::runtime_error when the source fails.
  static AuthorizationRequest make(URL authorizationEndpoint, URL tokenEndpoint,
                                   std::string clientID, std::string scope, URL redirectURI,
                                   std::string responseType);

  /// base64url without padding of the SHA-256 of the verifier's text (RFC 7636, S256).
  std::string codeChallenge() const;

  /// The authorization endpoint with its query replaced by response_type, client_id,
  /// redirect_uri, scope, state, nonce, code_challenge and code_challenge_method, in this order;
  /// none when no address can be formed.
  std::optional<URL> browserURL() const;
};

class AuthorizationFlow;

/// Shows the authorization request to the user (the system browser).
class ExternalUserAgent {
 public:
  virtual ~ExternalUserAgent() = default;
  /// Starts showing `request`; false when it cannot be shown.
  virtual bool present(const AuthorizationRequest& request, AuthorizationFlow& flow) = 0;
  /// Closes what `present` showed, then calls `completion`.
  virtual void dismiss(bool animated, std::function<void()> completion) = 0;
};

/// A running authorization flow. It ends exactly once: with the token reply after a valid
/// redirect and a successful exchange, or with an error. Every member may be called from any
/// thread; the completion is called on whichever thread ends the flow.
class AuthorizationFlow : public std::enable_shared_from_this<AuthorizationFlow> {
 public:
  using Completion = std::function<void(std::optional<AuthorizationTokens>, std::exception_ptr)>;

  /// Presents `request` with `agent` and returns the running flow (already ended with
  /// `browserUnavailable` when the agent refused). The code exchange runs as a task on
  /// `executor` and is sent with `exchangeTransport`.
  static std::shared_ptr<AuthorizationFlow> present(
      AuthorizationRequest request, std::shared_ptr<ExternalUserAgent> agent, Executor& executor,
      std::shared_ptr<HTTPTransport> exchangeTransport, Completion completion);

  /// Takes the redirect `url` when its scheme, user, password, host, port and path equal the
  /// redirect URI's and the flow has not ended or taken one already; then checks it and
  /// exchanges its code. Returns whether the URL was taken.
  bool resumeWithRedirect(const URL& url);

  /// Ends the flow with `error` unless it has ended; a running exchange is cancelled.
  void fail(std::exception_ptr error);

  /// Ends the flow with `OAuthError::flowCancelled` unless it has ended.
  void cancel();

  const AuthorizationRequest& request() const { return request_; }

 private:
  AuthorizationFlow(AuthorizationRequest request, std::shared_ptr<ExternalUserAgent> agent,
                    Executor& executor, std::shared_ptr<HTTPTransport> exchangeTransport,
                    Completion completion);

  static Task<> exchange(std::shared_ptr<AuthorizationFlow> self, URL redirect);
  void finish(std::optional<AuthorizationTokens> tokens, std::exception_ptr error);

  const AuthorizationRequest request_;
  const std::shared_ptr<ExternalUserAgent> agent_;
  Executor& executor_;
  const std::shared_ptr<HTTPTransport> exchangeTransport_;
  std::mutex mutex_;
  Completion completion_;
  TaskHandle<> exchange_;
  bool redirectTaken_ = false;
  bool ended_ = false;
};

namespace AuthorizationChecks {

/// The client's checks of an exchanged ID token (its signature is verified elsewhere): the
/// audience holds `clientID` or else "azp" equals it, "exp" lies after `now`, "iat" lies within
/// 600 s of `now` either way, and "nonce" equals `nonce`. Throws `OAuthError::invalidIDToken`.
void checkIDToken(const std::string& idToken, const std::string& clientID, const std::string& nonce,
                  Date now);

}  // namespace AuthorizationChecks

}  // namespace vz
