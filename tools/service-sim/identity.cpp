/*
 * Serves a simulated OpenID Connect realm under one path prefix, plus two plain website pages.
 * handleIdentity holds the state mutex for the whole request and routes by method and path to
 * discovery, the key set, the token endpoint, the authorization page or logout. The token endpoint
 * checks the form and client, then dispatches on grant_type. The password and code grants start a
 * session through grantTokens, the refresh grant rotates its token, and all three build their
 * reply with tokenReply. The browser flow stores a short-lived code with its PKCE challenge, which
 * codeGrant spends, and faults held in state can refuse or alter several of these steps.
 */
#include "tools/service-sim/identity.h"

#include <algorithm>
#include <cctype>

#include "tools/service-sim/service.h"

namespace vz::sim {
namespace {

constexpr char kRealm[] = "/realms/tavixvpn";
// An authorization code expires 60 seconds after issueCode stores it.
constexpr int kCodeSeconds = 60;

std::string realmPath(const std::string& rest) { return std::string(kRealm) + rest; }

// Error bodies in the OAuth form {"error", "error_description"}, unlike the problemReply shape.
Reply oauthError(int status, const std::string& error, const std::string& description) {
  return Reply::json(status, {{"error", error}, {"error_description", description}});
}

int64_t epochSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Email lookups and signup both pass through this, so accounts match regardless of ASCII letter
// case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

json idTokenClaims(State& state, const Account& account, const std::string& sessionId,
                   const std::string& nonce) {
  // The client checks "iat" and "exp" against its own clock, which the test clock offset does
  // not move; stamped with the offset clock, every token after an advance of more than a
  // minute would be refused as issued in the future.
  const int64_t now = epochSeconds(std::chrono::system_clock::now());
  json claims = {{"iss", identityIssuer()},
                 {"sub", account.id},
                 {"aud", kClientID},
                 {"azp", kClientID},
                 {"exp", now + state.settings.accessTokenSeconds},
                 {"iat", now},
                 {"auth_time", now},
                 {"sid", sessionId},
                 {"typ", "ID"},
                 {"email", account.email},
                 {"email_verified", account.emailVerified}};
  if (!account.displayName.empty()) claims["name"] = account.displayName;
  if (!nonce.empty()) claims["nonce"] = nonce;
  return claims;
}

// Seconds that a refresh token issued now stays usable: its idle life, cut short by the end of
// the session's absolute life.
int64_t refreshLife(State& state, const std::string& sessionId) {
  // With an idle life of 1800 s, an absolute life of 36000 s and a session 35000 s old, the result
  // is min(1800, 1000) = 1000. A session past its absolute life gives 0 rather than a negative
  // number, and an unknown session leaves the idle life.
  int64_t life = state.settings.refreshIdleSeconds;
  for (const Session& s : state.sessions) {
    if (s.id != sessionId) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(state.now() - s.started);
    life = std::min<int64_t>(life, state.settings.refreshMaxSeconds - age.count());
  }
  return std::max<int64_t>(life, 0);
}

// Matches only a whole space-separated word, so "openid" is found in "email openid" but not in
// "openidx".
bool hasScope(const std::string& scope, const std::string& wanted) {
  size_t start = 0;
  while (start < scope.size()) {
    const size_t end = std::min(scope.find(' ', start), scope.size());
    if (scope.compare(start, end - start, wanted) == 0 && end - start == wanted.size()) return true;
    start = end + 1;
  }
  return false;
}

// An ID token comes only with the "openid" scope.
json tokenReply(State& state, const TokenSigner& signer, const Account& account,
                const std::string& sessionId, const std::string& accessToken,
                const std::string& refreshToken, const std::string& nonce,
                const std::string& scope) {
  // expires_in is the configured access life, while refresh_expires_in is the life refreshLife
  // bounds by the session's age. session_state carries the session ID.
  json reply = {{"access_token", accessToken},
                {"expires_in", state.settings.accessTokenSeconds},
                {"refresh_expires_in", refreshLife(state, sessionId)},
                {"refresh_token", refreshToken},
                {"token_type", "Bearer"},
                {"not-before-policy", 0},
                {"session_state", sessionId},
                {"scope", scope}};
  if (hasScope(scope, "openid")) {
    json claims = idTokenClaims(state, account, sessionId, nonce);
    std::optional<IdTokenFault>& fault = state.faults.idToken;
    if (!fault) {
      reply["id_token"] = signer.sign(claims);
      return reply;
    }
    // The claims are altered in this order: set values are written, listed names are removed, then
    // integer claims are shifted. A name that is both set and shifted ends with the set value plus
    // the shift.
    for (const auto& [name, value] : fault->set.items()) claims[name] = value;
    for (const std::string& name : fault->remove) claims.erase(name);
    for (const auto& [name, seconds] : fault->shift.items()) {
      if (claims.contains(name) && claims[name].is_number_integer()) {
        claims[name] = claims[name].get<int64_t>() + seconds.get<int64_t>();
      }
    }
    reply["id_token"] = signer.sign(claims, fault->foreignKey, fault->kid);
    // A positive remaining counts the replies left to alter: with 2, this reply and the next are
    // altered, and then the fault is cleared. Zero or below leaves it in place for every later
    // reply.
    if (fault->remaining > 0 && --fault->remaining == 0) fault.reset();
  }
  return reply;
}

Reply discovery(const State& state) {
  const std::string base = identityIssuer() + "/protocol/openid-connect";
  json document = {{"issuer", identityIssuer()},
                   {"authorization_endpoint", base + "/auth"},
                   {"token_endpoint", base + "/token"},
                   {"jwks_uri", base + "/certs"},
                   {"end_session_endpoint", base + "/logout"},
                   {"response_types_supported", {"code"}},
                   {"grant_types_supported", {"authorization_code", "refresh_token", "password"}},
                   {"subject_types_supported", {"public"}},
                   {"id_token_signing_alg_values_supported", {"RS256"}},
                   {"code_challenge_methods_supported", {"S256"}},
                   {"scopes_supported", {"openid", "profile", "email"}}};
  // Applied as a JSON merge patch, so the fault can replace or add fields, or remove them with
  // null.
  if (!state.faults.discoveryPatch.is_null()) document.merge_patch(state.faults.discoveryPatch);
  return Reply::json(200, document);
}

Reply passwordGrant(State& state, const TokenSigner& signer,
                    const std::map<std::string, std::string>& form) {
  // Checked before the credentials, so these faults answer even a wrong password.
  if (state.faults.passwordGrantDisabled) {
    return oauthError(400, "unauthorized_client", "Client not allowed for direct access grants");
  }
  if (state.faults.rateLimitedLogins != 0) {
    // A positive count refuses that many attempts and then lets requests through. A negative one
    // refuses every attempt until it is changed.
    if (state.faults.rateLimitedLogins > 0) --state.faults.rateLimitedLogins;
    return oauthError(429, "too_many_requests", "Too many sign-in attempts");
  }
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  Account* account = state.accountByEmail(lower(field("username")));
  // An unknown email, a wrong password and a missing or wrong one-time code all give the same 401.
  // The code is asked for only when the account has one.
  if (account == nullptr || account->password != field("password") ||
      (!account->totp.empty() && field("totp") != account->totp)) {
    return oauthError(401, "invalid_grant", "Invalid user credentials");
  }
  if (!account->setupComplete) {
    return oauthError(400, "invalid_grant", "Account is not fully set up");
  }
  // No nonce here. The scope is whatever the form names, empty if absent, so there is no ID token
  // without "openid".
  return Reply::json(200, grantTokens(state, signer, *account, "", field("scope")));
}

// The new pair keeps the scope of the grant that began the session unless the request names one.
Reply refreshGrant(State& state, const TokenSigner& signer, const std::string& token,
                   const std::optional<std::string>& requestedScope) {
  auto it = state.refreshTokens.find(token);
  if (it == state.refreshTokens.end() || it->second.revoked) {
    return oauthError(400, "invalid_grant", "Token is not active");
  }
  // Rotation: the presented token is spent, the reply carries its successor.
  it->second.revoked = true;
  const std::string sessionId = it->second.sessionId;
  auto session = std::find_if(state.sessions.begin(), state.sessions.end(),
                              [&](auto& s) { return s.id == sessionId; });
  Account* account =
      session == state.sessions.end() ? nullptr : state.accountById(session->accountId);
  if (account == nullptr || !session->active) {
    return oauthError(400, "invalid_grant", "Session not active");
  }
  const Time now = state.now();
  // Idle life runs from when the presented token was issued, so each successful refresh restarts
  // it.
  if (it->second.issuedAt + std::chrono::seconds(state.settings.refreshIdleSeconds) <= now) {
    return oauthError(400, "invalid_grant", "Token is not active");
  }
  // Absolute life runs from the session start. Passing it also ends the session in state.
  if (session->started + std::chrono::seconds(state.settings.refreshMaxSeconds) <= now) {
    state.endSession(sessionId);
    return oauthError(400, "invalid_grant", "Session not active");
  }
  // Without a scope parameter, the successor takes the scope stored with the old token.
  const std::string scope = requestedScope.value_or(it->second.scope);
  const std::string refresh = newToken();
  // The successor belongs to the same session and is stamped now, which restarts the idle check
  // above.
  state.refreshTokens[refresh] = {sessionId, false, scope, now};
  return Reply::json(200, tokenReply(state, signer, *account, sessionId,
                                     state.issueAccessToken(sessionId), refresh, "", scope));
}

Reply codeGrant(State& state, const TokenSigner& signer,
                const std::map<std::string, std::string>& form) {
  auto field = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  auto it = state.authCodes.find(field("code"));
  if (it == state.authCodes.end()) return oauthError(400, "invalid_grant", "Code not valid");
  // A code is good for one exchange, whether it succeeds or not.
  const AuthCode code = it->second;
  state.authCodes.erase(it);
  // Expiry is checked after removal, so an expired code cannot be retried either.
  if (code.expiresAt <= state.now()) return oauthError(400, "invalid_grant", "Code not valid");
  if (field("redirect_uri") != code.redirectURI) {
    return oauthError(400, "invalid_grant", "Incorrect redirect_uri");
  }
  const std::string verifier = field("code_verifier");
  // The verifier must be 43 to 128 unreserved characters, and its SHA-256 hash, base64url-encoded,
  // must equal the challenge stored from the S256 request.
  const bool wellFormed = verifier.size() >= 43 && verifier.size() <= 128 &&
                          std::all_of(verifier.begin(), verifier.end(), [](unsigned char c) {
                            return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
                          });
  if (!wellFormed || base64url(sha256(verifier)) != code.challenge) {
    return oauthError(400, "invalid_grant", "PKCE verification failed: Invalid code verifier");
  }
  const Account* account = state.accountById(code.accountId);
  if (account == nullptr) return oauthError(400, "invalid_grant", "User not found");
  return Reply::json(200, grantTokens(state, signer, *account, code.nonce, code.scope));
}

Reply tokenEndpoint(State& state, const TokenSigner& signer, const httplib::Request& req) {
  // rfind at position 0 is a prefix test, so a Content-Type followed by parameters such as ";
  // charset=UTF-8" is accepted.
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
    return oauthError(400, "invalid_request", "The body must be a form");
  }
  const auto form = parseForm(req.body);
  if (!form) return oauthError(400, "invalid_request", "Malformed form body");
  // The client is checked before the grant type, so a wrong client_id is reported even when the
  // grant type is unknown too.
  auto client = form->find("client_id");
  if (client == form->end() || client->second != kClientID) {
    return oauthError(401, "invalid_client", "Invalid client or Invalid client credentials");
  }
  auto grant = form->find("grant_type");
  const std::string type = grant == form->end() ? "" : grant->second;
  if (type == "password") return passwordGrant(state, signer, *form);
  if (type == "refresh_token") {
    auto token = form->find("refresh_token");
    auto scope = form->find("scope");
    // A missing refresh_token is passed as an empty string. A missing scope becomes nullopt, so
    // refreshGrant can tell it apart from an empty scope.
    return refreshGrant(state, signer, token == form->end() ? "" : token->second,
                        scope == form->end() ? std::nullopt : std::optional(scope->second));
  }
  if (type == "authorization_code") return codeGrant(state, signer, *form);
  return oauthError(400, "unsupported_grant_type", "Unsupported grant_type");
}

// The parameters of an authorization request, checked as the realm checks them. Anything
// wrong is shown as an error page and never redirected, since the redirect target itself may
// be what is wrong.
struct AuthRequest {
  // The request parameters, from the query on GET or the form body on POST.
  std::map<std::string, std::string> params;
  // The message of the first check that failed, or empty when the request is acceptable.
  std::string error;
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

AuthRequest readAuthRequest(std::map<std::string, std::string> params) {
  AuthRequest r{std::move(params), ""};
  // Checks run in a fixed order and only the first failure is kept.
  if (r.param("client_id") != kClientID) {
    r.error = "Client not found.";
  } else if (r.param("redirect_uri") != kRedirectURI) {
    r.error = "Invalid parameter: redirect_uri";
  } else if (r.param("response_type") != "code") {
    r.error = "Unsupported response type.";
  } else if (r.param("code_challenge").empty() || r.param("code_challenge_method") != "S256") {
    r.error = "Missing parameter: code_challenge_method S256";
  }
  return r;
}

std::string redirectTo(const AuthRequest& r, const std::string& query) {
  // redirect_uri is used as given, because readAuthRequest has already matched it to kRedirectURI.
  // A state parameter that is present, even if empty, is appended percent-encoded.
  std::string location = r.param("redirect_uri") + "?" + query;
  if (r.params.count("state")) location += "&state=" + urlEncode(r.param("state"));
  return location;
}

// Stores the account, redirect URI, PKCE challenge, nonce and scope that codeGrant will check,
// then redirects to the client with the code.
Reply issueCode(State& state, const AuthRequest& r, const Account& account) {
  const std::string code = newToken();
  state.authCodes[code] = {
      account.id,       r.param("redirect_uri"), r.param("code_challenge"),
      r.param("nonce"), r.param("scope"),        state.now() + std::chrono::seconds(kCodeSeconds)};
  return Reply::redirect(redirectTo(r, "code=" + urlEncode(code)));
}

Reply registrationPage(const AuthRequest& r, const std::string& message) {
  std::string hidden;
  // The authorization parameters travel as hidden fields, so the POST back to the same address
  // carries them and readAuthRequest checks them again.
  for (const char* name : {"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                           "code_challenge", "code_challenge_method"}) {
    hidden += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
              htmlEscape(r.param(name)) + "\">";
  }
  const std::string error =
      message.empty() ? "" : "<p role=\"alert\">" + htmlEscape(message) + "</p>";
  return Reply::html(
      200, "Sign in or create an account",
      error + "<form method=\"post\">" + hidden +
          "<p><label>E-mail <input name=\"email\" type=\"email\" "
          "autocomplete=\"username\"></label></p>"
          "<p><label>Password <input name=\"password\" type=\"password\"></label></p>"
          "<p><label>One-time code (if your account has one) <input name=\"totp\"></label></p>"
          "<p><label>Name (new accounts) <input name=\"name\"></label></p>"
          "<p><button name=\"action\" value=\"signin\">Sign in</button> "
          "<button name=\"action\" value=\"signup\">Create account</button> "
          "<button name=\"action\" value=\"cancel\">Cancel</button></p></form>");
}

Reply authorize(State& state, const httplib::Request& req) {
  std::map<std::string, std::string> params;
  if (req.method == "GET") {
    // emplace keeps the first value of a repeated query parameter, as parseForm does for forms.
    for (const auto& [name, value] : req.params) params.emplace(name, value);
  } else {
    auto form = parseForm(req.body);
    if (!form) return Reply::html(400, "Bad request", "<p>Malformed form.</p>");
    params = *form;
  }
  // Checked for both methods before any sign-in, so a bad client or redirect URI only ever yields
  // an error page.
  const AuthRequest r = readAuthRequest(params);
  if (!r.error.empty())
    return Reply::html(400, "Sign-in error", "<p>" + htmlEscape(r.error) + "</p>");

  if (req.method == "GET") {
    // Test faults: a set autoLoginError is sent back as an error redirect, and an autoLoginEmail
    // naming an account gets a code without the page being shown.
    if (!state.faults.autoLoginError.empty()) {
      return Reply::redirect(redirectTo(r, "error=" + urlEncode(state.faults.autoLoginError)));
    }
    if (const Account* a = state.accountByEmail(state.faults.autoLoginEmail)) {
      return issueCode(state, r, *a);
    }
    return registrationPage(r, "");
  }

  // Any action other than "cancel" and "signup", including none, is handled as a sign-in.
  const std::string action = r.param("action");
  const std::string email = lower(r.param("email"));
  if (action == "cancel") return Reply::redirect(redirectTo(r, "error=access_denied"));
  if (action == "signup") {
    // The only checks are an "@" anywhere in the address and a non-empty password.
    if (email.find('@') == std::string::npos || r.param("password").empty()) {
      return registrationPage(r, "Enter an e-mail address and a password.");
    }
    if (state.accountByEmail(email) != nullptr) {
      return registrationPage(r, "An account with this e-mail address exists already.");
    }
    // A new account has no plan yet: it may sign in but not connect.
    Account a;
    a.id = newUUID();
    a.email = email;
    a.password = r.param("password");
    a.displayName = r.param("name");
    a.access = {{"allowed", false},
                {"denialCode", "NO_ACTIVE_SUBSCRIPTION"},
                {"maxRegisteredDevices", 5},
                {"maxConcurrentDeviceConnections", 1}};
    a.subscription = {{"status", "none"}};
    state.accounts.push_back(a);
    // The code is issued for the new account at once, and only its id is stored with the code.
    return issueCode(state, r, state.accounts.back());
  }
  const Account* a = state.accountByEmail(email);
  if (a == nullptr || a->password != r.param("password") ||
      (!a->totp.empty() && r.param("totp") != a->totp)) {
    return registrationPage(r, "Invalid e-mail, password or one-time code.");
  }
  if (!a->setupComplete) return registrationPage(r, "Your account is not fully set up.");
  return issueCode(state, r, *a);
}

Reply endSession(State& state, const TokenSigner& signer, const httplib::Request& req) {
  // The hint names the session to end; an unknown or forged hint ends nothing.
  const json claims = signer.verify(req.get_param_value("id_token_hint"));
  // The session ends only if verify returns an object with a string "sid". The sign-out page is
  // shown either way.
  if (claims.is_object() && claims.value("sid", json()).is_string()) {
    state.endSession(claims["sid"].get<std::string>());
  }
  return Reply::html(200, "You are signed out", "<p>You can close this window.</p>");
}

}  // namespace

json grantTokens(State& state, const TokenSigner& signer, const Account& account,
                 const std::string& nonce, const std::string& scope) {
  // Each call starts a new session, and the reply carries that session's tokens.
  const State::Grant grant = state.startSession(account.id, scope);
  return tokenReply(state, signer, account, grant.sessionId, grant.accessToken, grant.refreshToken,
                    nonce, scope);
}

std::optional<Reply> handleIdentity(State& state, const TokenSigner& signer,
                                    const httplib::Request& req) {
  // Held for the whole request, since the handlers below read or change shared state, including
  // the fault counters.
  std::lock_guard lock(state.mutex);
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "GET" && p == realmPath("/.well-known/openid-configuration")) return discovery(state);
  if (m == "GET" && p == realmPath("/protocol/openid-connect/certs")) {
    return Reply::json(200, signer.keySet());
  }
  if (m == "POST" && p == realmPath("/protocol/openid-connect/token")) {
    return tokenEndpoint(state, signer, req);
  }
  // The registration and auth paths share the same page and handling.
  if ((m == "GET" || m == "POST") && (p == realmPath("/protocol/openid-connect/registrations") ||
                                      p == realmPath("/protocol/openid-connect/auth"))) {
    return authorize(state, req);
  }
  if (m == "GET" && p == realmPath("/protocol/openid-connect/logout")) {
    return endSession(state, signer, req);
  }
  if (m == "GET" && p == realmPath("/account/")) {
    return Reply::html(200, "Your account", "<p>Profile, password and sessions.</p>");
  }
  // A known path requested with another method also returns nothing.
  return std::nullopt;
}

// Serves only two GET pages, uses no state and takes no lock.
std::optional<Reply> handleWebsite(const httplib::Request& req) {
  if (req.method != "GET") return std::nullopt;
  if (req.path == "/app/subscription") {
    return Reply::html(200, "Your subscription", "<p>Plans and payment.</p>");
  }
  if (req.path == "/app/profile")
    return Reply::html(200, "Your profile", "<p>Name and e-mail.</p>");
  return std::nullopt;
}

}  // namespace vz::sim
