/*
 * Implements the application's single sign-in session: password sign-in, browser sign-in,
 * restoring a remembered session, handing out access tokens and building the end-session address.
 * Each sign-in first loads and checks the discovery document through loadDiscovery, verifies the
 * returned ID token against a freshly fetched key set, and only then passes the tokens to
 * storeCredentials. A random epoch string is replaced by resetSession and cancelBrowserSignIn;
 * each operation captures it at the start and compares it after awaiting, so work that outlives a
 * reset throws sessionChanged instead of overwriting the newer session. Token refreshes run as one
 * task kept in refresh_, which concurrent callers join.
 */
#include "app/auth/authentication.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "app/auth/form_body.h"
#include "app/auth/loopback_redirect_listener.h"
#include "app/auth/system_browser.h"
#include "app/platform/logger.h"
#include "core/api_client.h"
#include "core/async/continuation.h"
#include "core/async/sleep.h"
#include "core/client_error.h"
#include "core/direct_transport.h"
#include "core/environment.h"
#include "core/http_failure.h"
#include "core/json.h"
#include "core/keychain.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// accessToken returns the stored token only while more than this remains before expiry, so a token
// is never handed out in its last minute.
constexpr auto kRefreshMargin = 60s;
// How long a browser sign-in may wait for its redirect before browserTimeout cancels the listener.
constexpr auto kBrowserTimeout = 300s;
constexpr auto kRequestTimeout = 60s;
constexpr char kScope[] = "openid profile email";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";

// A function-local static, so the logger is built on first use and every call shares it.
const Logger& logger() {
  static const Logger log("zez.uviduvureda.zivud", "Authentication");
  return log;
}

// Returns a fresh random identifier used as the session epoch; the epoch comparisons rely on two
// calls practically never matching. A failing random source throws rather than yield a predictable
// epoch.
std::string newEpoch() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  // Sets the version and variant bits of a random UUID, so the text takes that standard form.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // Eight, four, four, four and twelve hex digits plus four dashes make 36 characters, and one
  // more for the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The length of the white-space or line-break character that `text` starts (or, with
// `fromEnd`, ends) with; 0 when it is none. Covers ASCII and the Unicode space separators and
// line breaks.
std::size_t whitespaceLength(std::string_view text, bool fromEnd) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const char edge = fromEnd ? text.back() : text.front();
  // Space and the ASCII controls from tab through carriage return each count as one byte.
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
  // Each multi-byte sequence is matched whole, so an edge holding only part of a sequence yields 0
  // and stays in place.
  for (const std::string_view candidate : kMultiByte) {
    if (fromEnd ? text.ends_with(candidate) : text.starts_with(candidate)) return candidate.size();
  }
  return 0;
}

// Removes white space from both ends one character at a time until neither edge holds any; for
// example, a leading tab and space before a name both go. Input made only of white space becomes
// empty.
std::string trimmed(std::string_view text) {
  while (const std::size_t n = whitespaceLength(text, false)) text.remove_prefix(n);
  while (const std::size_t n = whitespaceLength(text, true)) text.remove_suffix(n);
  return std::string(text);
}

// Rethrows the stored exception to inspect its type: true only for a ClientError of the expected
// case, false for any other exception.
bool isClientError(const std::exception_ptr& error, ClientError::Case expected) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return e.errorCase() == expected;
  } catch (...) {
    return false;
  }
}

// Builds the POST to the token endpoint used by both the password grant and the refresh grant; the
// body must already be form-encoded.
URLRequest tokenRequest(const URL& tokenEndpoint, Bytes body) {
  URLRequest request;
  request.url = tokenEndpoint;
  request.method = "POST";
  request.headerFields["Content-Type"] = kFormContentType;
  request.body = std::move(body);
  request.timeout = kRequestTimeout;
  return request;
}

// The error of a refused password grant: the OAuth error when the reply names one the client
// knows, else by status.
[[noreturn]] void throwPasswordGrantFailure(const HTTPResponse& response) {
  // Parses without throwing: a body that is not JSON gives a value that is not an object, so the
  // status checks at the end decide the error.
  const auto body = JSON::Value::parse(response.body.begin(), response.body.end(), nullptr, false);
  // The OAuth fields are read only when every member is a string, so get_ref below never meets a
  // non-string error value.
  bool allStrings = body.is_object();
  if (allStrings) {
    for (const auto& [key, value] : body.items()) allStrings = allStrings && value.is_string();
  }
  if (allStrings && body.contains("error")) {
    const auto& error = body["error"].get_ref<const std::string&>();
    // These codes mean the server will not let this client use the password grant, reported as
    // nativeLoginUnavailable.
    if (error == "unauthorized_client" || error == "unsupported_grant_type" ||
        error == "invalid_client") {
      throw ClientError(ClientError::nativeLoginUnavailable);
    }
    if (error == "invalid_grant") {
      const auto description = body.find("error_description");
      // Only this exact description maps to accountSetupRequired; any other invalid_grant counts
      // as wrong credentials.
      if (description != body.end() && *description == "Account is not fully set up") {
        throw ClientError(ClientError::accountSetupRequired);
      }
      throw ClientError(ClientError::invalidCredentials);
    }
  }
  // Reached for replies that are not JSON and for unknown error codes: 429 becomes
  // loginRateLimited and any other status an HTTPFailure.
  if (response.status == 429) throw ClientError(ClientError::loginRateLimited);
  throw HTTPFailure(response.status, std::nullopt);
}

// A lifetime beyond what a date can hold is cut to about thirty years; the server's number must
// never overflow the clock.
Date expiryAfter(Date now, double seconds) {
  // 1e9 seconds is about 31.7 years, and longer lifetimes are capped before conversion. Example:
  // expires_in 3600 gives now plus one hour.
  constexpr double kLongest = 1e9;
  return now + std::chrono::duration_cast<Date::duration>(
                   std::chrono::duration<double>(std::min(seconds, kLongest)));
}

}  // namespace

std::shared_ptr<Authentication> Authentication::make(HTTPTransport& transport,
                                                     std::shared_ptr<SecretStore> keychain,
                                                     BrowserParts browser) {
  // Uses new directly because the constructor is private; this also keeps every instance inside a
  // shared_ptr, as shared_from_this requires.
  return std::shared_ptr<Authentication>(
      new Authentication(transport, std::move(keychain), std::move(browser)));
}

std::shared_ptr<SecretStore> Authentication::makeDefaultKeychain() {
  return std::make_shared<Keychain>("zez.uviduvureda.zivud");
}

// A new session has a fresh epoch, no credentials, no discovery document and a no-op activator;
// the system browser wraps the given URL opener.
Authentication::Authentication(HTTPTransport& transport, std::shared_ptr<SecretStore> keychain,
                               BrowserParts browser)
    : keychain_(std::move(keychain)),
      epoch_(newEpoch()),
      browser_(std::make_shared<SystemBrowser>(std::move(browser.urlOpener))),
      transport_(transport),
      exchangeTransport_(std::move(browser.exchangeTransport)),
      activator_(std::make_shared<NoAppActivator>()) {}

Authentication::~Authentication() {
  // A pending browser sign-in must not keep the port bound or its flow waiting.
  if (listener_) listener_->cancel();
  if (flow_) flow_->cancel();
}

void Authentication::setActivator(std::shared_ptr<AppActivator> activator) {
  // A null argument falls back to the no-op activator, so activator_ is never null when a browser
  // sign-in completes.
  activator_ = activator ? std::move(activator) : std::make_shared<NoAppActivator>();
}

std::optional<std::string> Authentication::subject() const {
  if (!credentials_) return std::nullopt;
  return credentials_->subject;
}

// --- Credentials --------------------------------------------------------------------------

void Authentication::storeCredentials(Credentials credentials) {
  if (remembersLogin_) {
    keychain_->write(JSON::makeEncoder().encodeBytes(credentials), kCredentialsAccount);
  }
  credentials_ = std::move(credentials);
}

// --- Discovery and verification -----------------------------------------------------------

Task<> Authentication::loadDiscovery() {
  // Holds the session alive across the awaits below; each coroutine member that touches members
  // after awaiting opens the same way.
  const auto keepAlive = shared_from_this();
  APIClient api(transport_);
  const Identity identity =
      co_await api.request<Identity>("/api/v1/identity", "GET", std::nullopt, std::nullopt, false);
  // The identity record is checked before its discovery address is used.
  identity.validateAgainstEnvironment();

  URLRequest request;
  request.url = identity.discoveryUrl;
  request.timeout = kRequestTimeout;
  const HTTPResponse response = co_await transport_.send(request);
  if (response.status != 200) throw ClientError(ClientError::invalidIdentity);
  Discovery document = JSON::makeDecoder().decode<Discovery>(response.body);
  // discovery_ is assigned only after validation passes, so a rejected document leaves the
  // previously kept one in place.
  document.validateEndpoints();
  discovery_ = std::move(document);
}

Task<VerifiedIdentity> Authentication::verifyIdentityToken(
    std::string idToken, std::optional<std::string> expectedNonce,
    std::optional<std::string> expectedSubject) {
  const auto keepAlive = shared_from_this();
  // The key-set address comes from discovery, so every caller loads discovery first.
  if (!discovery_) throw ClientError(ClientError::invalidIdentity);
  URLRequest request;
  request.url = discovery_->jwksURI;
  request.timeout = kRequestTimeout;
  const HTTPResponse response = co_await transport_.send(request);
  if (response.status != 200) throw ClientError(ClientError::invalidIdentity);
  // The token is checked against the current executor's wall clock, and against the nonce and
  // subject when they are given.
  co_return TokenValidation::verify(idToken, response.body, expectedNonce, expectedSubject,
                                    currentExecutor().wallNow());
}

// --- Restore, sign-in, tokens -------------------------------------------------------------

Task<bool> Authentication::restore() {
  const auto keepAlive = shared_from_this();
  // Captured before any await; a reset during loadDiscovery changes epoch_ and turns this restore
  // into sessionChanged.
  const std::string epoch = epoch_;
  // With no stored entry, nothing is restored and false is returned without any network request.
  const std::optional<Bytes> stored = keychain_->read(kCredentialsAccount);
  if (!stored) co_return false;
  const Credentials saved = JSON::makeDecoder().decode<Credentials>(*stored);
  credentials_ = saved;
  // The session counts as remembered from here on, so the refresh below writes its new tokens back
  // to the secret store.
  remembersLogin_ = true;

  co_await loadDiscovery();
  checkCancellation();
  if (epoch_ != epoch) throw ClientError(ClientError::sessionChanged);

  bool signInNeeded = false;
  try {
    // Forcing a refresh proves the stored refresh token still works; only signInRequired is
    // handled here, and every other error propagates.
    co_await accessToken(true);
  } catch (const ClientError& e) {
    if (e.errorCase() != ClientError::signInRequired) throw;
    signInNeeded = true;
  }
  if (!signInNeeded) {
    checkCancellation();
    co_return true;
  }
  // Browser sign-ins and sessions that were not remembered store no saved login, so the caller
  // must sign in again.
  if (!saved.savedLogin) co_return false;
  checkCancellation();
  // The failed refresh cleared credentials_ through resetSession, so finding credentials here
  // means another sign-in finished in the meantime.
  if (credentials_) throw ClientError(ClientError::sessionChanged);
  logger().info("Saved session expired; signing in again with the saved login");
  // Signs in with the saved password, no TOTP and remember set, which stores a new saved login
  // together with the new tokens.
  co_await signIn(saved.savedLogin->username, saved.savedLogin->password, "", true);
  checkCancellation();
  co_return true;
}

Task<> Authentication::signIn(std::string username, std::string password, std::string totp,
                              bool remember) {
  const auto keepAlive = shared_from_this();
  // Only the user name is trimmed; the password is sent exactly as typed.
  const std::string user = trimmed(username);
  if (user.empty() || password.empty()) throw ClientError(ClientError::invalidCredentials);
  // Clears the previous session and its stored entry before the new attempt, so a refused sign-in
  // leaves the user signed out.
  resetSession();
  remembersLogin_ = remember;
  const std::string epoch = epoch_;

  co_await loadDiscovery();
  if (!discovery_) throw ClientError(ClientError::invalidIdentity);

  std::vector<FormBody::Field> fields = {{"grant_type", "password"},
                                         {"client_id", Environment::clientID()},
                                         {"scope", kScope},
                                         {"username", user},
                                         {"password", password}};
  // The totp field is sent only when a code was entered.
  if (!totp.empty()) fields.emplace_back("totp", totp);
  const URLRequest request = tokenRequest(discovery_->tokenEndpoint, FormBody::encode(fields));

  // Checked before and after the send, so a cancelled sign-in neither sends the password nor
  // stores the reply.
  checkCancellation();
  const HTTPResponse response = co_await transport_.send(request);
  checkCancellation();
  if (response.status != 200) {
    logger().info("Password sign-in refused with status " + std::to_string(response.status));
    throwPasswordGrantFailure(response);
  }
  const TokenResponse reply = TokenResponse::decode(response.body);
  // A password grant must return an ID token, both tokens and a positive, finite lifetime; any
  // reply lacking one of these is invalidIdentity.
  if (!reply.idToken || !std::isfinite(reply.expiresIn) || !(reply.expiresIn > 0) ||
      reply.accessToken.empty() || reply.refreshToken.empty()) {
    throw ClientError(ClientError::invalidIdentity);
  }
  const VerifiedIdentity identity =
      co_await verifyIdentityToken(*reply.idToken, std::nullopt, std::nullopt);
  checkCancellation();
  if (epoch_ != epoch) throw ClientError(ClientError::sessionChanged);

  std::optional<SavedLogin> savedLogin;
  // The password is kept only for remembered sessions, so that restore can sign in again once the
  // refresh token is refused.
  if (remember) savedLogin = SavedLogin{user, password};
  // Password sign-ins store false where completeBrowserSignIn stores true, which is what
  // endSessionURL checks later.
  storeCredentials({identity.subject, identity.sessionID, reply.accessToken, reply.refreshToken,
                    *reply.idToken, expiryAfter(currentExecutor().wallNow(), reply.expiresIn),
                    false, std::move(savedLogin)});
}

Task<std::string> Authentication::accessToken(bool forceRefresh) {
  const auto keepAlive = shared_from_this();
  if (!credentials_) throw ClientError(ClientError::signInRequired);
  // Example: a token expiring in 90 s is returned as it is; one expiring in 45 s, or any call with
  // forceRefresh, goes on to refresh.
  if (!forceRefresh && credentials_->expiresAt - currentExecutor().wallNow() > kRefreshMargin) {
    co_return credentials_->accessToken;
  }
  if (refresh_) {
    // Joined callers leave the epoch check and the reset to the caller that started it.
    const TaskHandle<Credentials> running = refresh_;
    // Awaits the refresh already running instead of sending a second refresh-token request.
    const Credentials refreshed = co_await running.value();
    co_return refreshed.accessToken;
  }

  const std::string epoch = epoch_;
  // The refresh runs as its own task holding a strong reference, so it continues if this caller is
  // cancelled, and later callers can join it through refresh_.
  const TaskHandle<Credentials> task =
      spawn(currentExecutor(), runRefresh(shared_from_this(), *credentials_, epoch));
  refresh_ = task;
  std::optional<Credentials> refreshed;
  std::exception_ptr error;
  try {
    refreshed = co_await task.value();
  } catch (...) {
    error = std::current_exception();
  }
  // refresh_ is cleared only when no reset happened, because after a reset refresh_ may already
  // belong to a newer refresh.
  if (epoch_ == epoch) refresh_ = {};
  if (!error) co_return refreshed->accessToken;
  // A failure that outlived a reset is reported as sessionChanged, not as the stale error.
  if (epoch_ != epoch) throw ClientError(ClientError::sessionChanged);
  if (isClientError(error, ClientError::signInRequired)) {
    // A refused refresh token ends the session: the credentials and the stored entry are dropped
    // before signInRequired reaches the caller.
    resetSession();
    throw ClientError(ClientError::signInRequired);
  }
  std::rethrow_exception(error);
}

Task<Credentials> Authentication::runRefresh(std::shared_ptr<Authentication> self,
                                             Credentials credentials, std::string epoch) {
  co_return co_await self->refreshCredentials(std::move(credentials), std::move(epoch));
}

Task<Credentials> Authentication::refreshCredentials(Credentials credentials, std::string epoch) {
  // Without discovery there is no token endpoint, so the caller has to sign in.
  if (!discovery_) throw ClientError(ClientError::signInRequired);
  const URLRequest request = tokenRequest(
      discovery_->tokenEndpoint, FormBody::encode({{"grant_type", "refresh_token"},
                                                   {"client_id", Environment::clientID()},
                                                   {"refresh_token", credentials.refreshToken}}));
  const HTTPResponse response = co_await transport_.send(request);
  // 400 and 401 mean the refresh token was refused, which callers treat as signed out; other
  // non-200 statuses are failures that leave the session in place.
  if (response.status == 400 || response.status == 401) {
    logger().info("Token refresh refused with status " + std::to_string(response.status));
    throw ClientError(ClientError::signInRequired);
  }
  if (response.status != 200) {
    logger().error("Token refresh failed with status " + std::to_string(response.status));
    throw HTTPFailure(response.status, std::nullopt);
  }
  const TokenResponse reply = TokenResponse::decode(response.body);
  if (!(reply.expiresIn > 0) || reply.refreshToken.empty()) {
    throw ClientError(ClientError::invalidIdentity);
  }
  // A refresh reply may omit the ID token; when one is present, it must name the session's
  // subject.
  if (reply.idToken) {
    co_await verifyIdentityToken(*reply.idToken, std::nullopt, credentials.subject);
  }
  // Starts from the old credentials, so every field the reply does not replace carries over
  // unchanged.
  Credentials refreshed = credentials;
  refreshed.accessToken = reply.accessToken;
  refreshed.refreshToken = reply.refreshToken;
  if (reply.idToken) refreshed.idToken = *reply.idToken;
  refreshed.expiresAt = expiryAfter(currentExecutor().wallNow(), reply.expiresIn);
  // Checked after the last await and before storing, so a reset during the request never has its
  // cleared session filled in again.
  if (epoch_ != epoch) throw ClientError(ClientError::sessionChanged);
  storeCredentials(refreshed);
  co_return refreshed;
}

// --- Reset and end of session -------------------------------------------------------------

void Authentication::resetSession() {
  // The new epoch comes first, so every operation still awaiting sees the change at its next
  // check.
  epoch_ = newEpoch();
  if (refresh_) {
    refresh_.cancel();
    refresh_ = {};
  }
  cancelBrowserSignIn();
  credentials_.reset();
  remembersLogin_ = false;
  // Also removes the remembered entry, so the next restore finds nothing.
  keychain_->remove(kCredentialsAccount);
}

std::optional<URL> Authentication::endSessionURL() const {
  // Only browser sessions get an end-session address; password sessions and the signed-out state
  // get none.
  if (!credentials_ || credentials_->browserSession == false) return std::nullopt;
  if (!discovery_) return std::nullopt;
  std::string base = discovery_->endSessionEndpoint.absoluteString();
  std::string fragment;
  // Example: an endpoint with query q and fragment f becomes its base, then
  // ?id_token_hint=…&client_id=…, then #f; the query q is dropped.
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  if (const auto question = base.find('?'); question != std::string::npos) base.erase(question);
  const std::string query = "id_token_hint=" + FormBody::percentEncode(credentials_->idToken) +
                            "&client_id=" + FormBody::percentEncode(Environment::clientID());
  return URL::parse(base + "?" + query + fragment);
}

// --- Browser sign-in ----------------------------------------------------------------------

Task<> Authentication::registerWithBrowser(bool remember) {
  const auto keepAlive = shared_from_this();
  // Starts from a signed-out state; the epoch taken next guards the whole browser flow.
  resetSession();
  remembersLogin_ = remember;
  const std::string epoch = epoch_;
  co_await loadDiscovery();
  checkCancellation();
  if (epoch_ != epoch) throw ClientError(ClientError::sessionChanged);
  if (!discovery_) throw ClientError(ClientError::invalidIdentity);

  auto listener = std::make_shared<LoopbackRedirectListener>();
  // Yields the bound address, or none when the port could not be bound.
  const auto address = listener->start(kLoopbackPort);
  if (!address) {
    logger().error("Browser sign-in could not listen on the loopback port");
    throw ClientError(ClientError::invalidIdentity);
  }
  if (address->host != "127.0.0.1" || address->port != kLoopbackPort) {
    logger().error("Browser sign-in could not listen on the IPv4 loopback");
    // The listener is cancelled before throwing, so no socket stays open on the wrong address.
    listener->cancel();
    throw ClientError(ClientError::invalidIdentity);
  }
  // Stored so that cancelBrowserSignIn, the destructor and the time-out can stop this listener.
  listener_ = listener;

  std::exception_ptr error;
  std::shared_ptr<HTTPTransport> exchangeTransport = exchangeTransport_;
  TaskHandle<> timeout;
  try {
    // A transport is made for this sign-in when none was given at construction.
    if (!exchangeTransport) exchangeTransport = std::make_shared<DirectTransport>();
    const URL authorizationEndpoint =
        *URL::parse(Environment::identityIssuer() + "/protocol/openid-connect/registrations");
    AuthorizationRequest request = AuthorizationRequest::make(
        authorizationEndpoint, discovery_->tokenEndpoint, Environment::clientID(), kScope,
        Environment::redirectURI(), "code");
    // Copied before the request is moved into the flow, because the ID token's nonce is checked
    // against it afterwards.
    const std::string nonce = request.nonce;
    // The time-out is its own task and is cancelled during cleanup; if it fires first, it cancels
    // the listener.
    timeout = spawn(currentExecutor(), browserTimeout(weak_from_this()));
    const AuthorizationTokens tokens =
        co_await waitForFlow(std::move(request), listener, exchangeTransport);
    co_await completeBrowserSignIn(tokens, nonce, epoch);
  } catch (...) {
    error = std::current_exception();
  }

  // Clean up on every path. Only this flow's own listener and flow are cleared: a flow that was
  // cancelled may finish after a new one has started.
  timeout.cancel();
  listener->cancel();
  if (listener_ == listener) {
    listener_.reset();
    flow_.reset();
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const OAuthError& e) {
      logger().info(std::string("Browser sign-in ended: ") + e.what());
    } catch (...) {
    }
    std::rethrow_exception(error);
  }
}

Task<AuthorizationTokens> Authentication::waitForFlow(
    AuthorizationRequest request, std::shared_ptr<LoopbackRedirectListener> listener,
    std::shared_ptr<HTTPTransport> exchangeTransport) {
  Executor& executor = currentExecutor();
  // Creates the flow and registers it with the listener; the completion resumes this coroutine
  // with the tokens or the error.
  auto start = [this, &request, &executor, listener,
                exchangeTransport](Continuation<AuthorizationTokens> continuation) {
    auto completion = [continuation](std::optional<AuthorizationTokens> tokens,
                                     std::exception_ptr error) {
      if (error) {
        continuation.resumeThrowing(error);
      } else if (tokens) {
        continuation.resume(*std::move(tokens));
      } else {
        // A completion that carries neither tokens nor an error is treated as signInRequired.
        continuation.resumeThrowing(ClientError(ClientError::signInRequired));
      }
    };
    auto flow = AuthorizationFlow::present(std::move(request), browser_, executor,
                                           exchangeTransport, std::move(completion));
    // Kept in flow_ so that cancelBrowserSignIn and the destructor can cancel it.
    flow_ = flow;
    listener->setCurrentFlow(std::move(flow));
  };
  co_return co_await withContinuation<AuthorizationTokens>(std::move(start));
}

Task<> Authentication::completeBrowserSignIn(AuthorizationTokens tokens, std::string nonce,
                                             std::string epoch) {
  // All three tokens and an expiry are required; the code exchange may deliver a reply that lacks
  // any of them.
  if (!tokens.accessToken || !tokens.refreshToken || !tokens.idToken ||
      !tokens.accessTokenExpiresAt) {
    throw ClientError(ClientError::invalidIdentity);
  }
  const VerifiedIdentity identity =
      co_await verifyIdentityToken(*tokens.idToken, nonce, std::nullopt);
  if (epoch_ != epoch) throw ClientError(ClientError::sessionChanged);
  storeCredentials({identity.subject, identity.sessionID, *tokens.accessToken, *tokens.refreshToken,
                    *tokens.idToken, *tokens.accessTokenExpiresAt, true, std::nullopt});
  // Brings the application forward only after the credentials are stored.
  activator_->activate();
}

void Authentication::cancelBrowserSignIn() {
  // Changing the epoch makes a sign-in still in progress end with sessionChanged instead of
  // storing its tokens.
  epoch_ = newEpoch();
  if (listener_) listener_->cancel();
  if (flow_) flow_->cancel();
}

Task<> Authentication::browserTimeout(std::weak_ptr<Authentication> session) {
  bool cancelled = false;
  try {
    co_await sleep(kBrowserTimeout);
  } catch (const CancellationError&) {
    cancelled = true;
  }
  // A cancellation means the sign-in ended first, so there is nothing to stop.
  if (cancelled) co_return;
  // Does nothing when the session has been released or no listener is pending.
  if (const auto self = session.lock(); self && self->listener_) {
    logger().info("Browser sign-in timed out");
    self->listener_->cancel();
  }
}

}  // namespace vz
