/*
 * Runs the browser authorization-code sign-in with PKCE. AuthorizationRequest::make draws fresh
 * random values and browserURL builds the address the external user agent opens;
 * AuthorizationFlow::present shows it and fails at once when no agent can. A redirect reaches
 * resumeWithRedirect, which accepts only the first one matching the expected URI and spawns
 * exchange; exchange checks the redirect, trades the code for tokens over the exchange transport
 * and checks the ID token's claims. Every ending, whether from exchange, fail or cancel, goes
 * through finish, whose mutex lets only the first ending call the completion, after the agent is
 * dismissed.
 */
#include "app/auth/authorization_flow.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "app/auth/form_body.h"
#include "core/async/task_context.h"
#include "core/jose.h"
#include "core/json.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// ID tokens whose issue time lies more than ten minutes before or after now are refused.
constexpr auto kMaxIssueSkew = 600s;

// Gives the prefix of each error message; the final return covers values outside the listed kinds.
std::string kindName(OAuthError::Kind kind) {
  switch (kind) {
    case OAuthError::Kind::browserUnavailable:
      return "browserUnavailable";
    case OAuthError::Kind::serverError:
      return "serverError";
    case OAuthError::Kind::stateMismatch:
      return "stateMismatch";
    case OAuthError::Kind::invalidRedirect:
      return "invalidRedirect";
    case OAuthError::Kind::tokenExchangeFailed:
      return "tokenExchangeFailed";
    case OAuthError::Kind::invalidIDToken:
      return "invalidIDToken";
    case OAuthError::Kind::listenerCancelled:
      return "listenerCancelled";
    case OAuthError::Kind::flowCancelled:
      return "flowCancelled";
  }
  return "oauthError";
}

// Example: 32 bytes reserve 4*((32+2)/3)+1 = 45 bytes for EVP_EncodeBlock's 44 characters and NUL;
// the single '=' pad is dropped and + and / become - and _, leaving 43 characters of the base64url
// alphabet.
std::string base64URL(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// 32 random bytes make a 43-character value; a failed random source throws instead of returning
// weak values.
std::string randomValue() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return base64URL(bytes, sizeof bytes);
}

// An error code of the identity server, kept only when it is a short plain token, so that an
// error text never carries what a server chose to put there.
std::string safeCode(const std::string& code) {
  // Example: access_denied is kept, while an empty code, one longer than 64 characters, or one
  // containing a space or a quote becomes unknown.
  if (code.empty() || code.size() > 64) return "unknown";
  for (const char c : code) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return "unknown";
  }
  return code;
}

// Splits on & and on the first =, percent-decoding both sides. Example: a=1&&b&a=2 gives a→1 and
// b→empty; the empty item is skipped and the second a is ignored. A trailing & ends the loop
// because start then passes the size.
std::map<std::string, std::string> queryItems(const std::optional<std::string>& query) {
  std::map<std::string, std::string> items;
  if (!query) return items;
  std::size_t start = 0;
  while (start <= query->size()) {
    std::size_t end = query->find('&', start);
    if (end == std::string::npos) end = query->size();
    const std::string item = query->substr(start, end - start);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      const std::string name = percentDecode(item.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : percentDecode(item.substr(eq + 1));
      items.emplace(name, value);  // the first occurrence wins
    }
    start = end + 1;
  }
  return items;
}

// Returns null for a missing or non-string member, so callers treat a wrong type like absence.
const std::string* stringMember(const JSON::Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> numberMember(const JSON::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  // Integers and floating-point numbers both come back as double.
  return it->get<double>();
}

double secondsOf(Date date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// Missing or mistyped token fields stay unset instead of failing here; completeBrowserSignIn
// refuses a reply that lacks any of them.
AuthorizationTokens readTokenReply(const Bytes& body, Date now) {
  const auto object = JSON::Value::parse(body.begin(), body.end(), nullptr, false);
  if (!object.is_object()) {
    throw OAuthError(OAuthError::Kind::tokenExchangeFailed, "reply is not a JSON object");
  }
  AuthorizationTokens tokens;
  if (const auto* v = stringMember(object, "access_token")) tokens.accessToken = *v;
  if (const auto* v = stringMember(object, "refresh_token")) tokens.refreshToken = *v;
  if (const auto* v = stringMember(object, "id_token")) tokens.idToken = *v;
  // Whole seconds, cut to about thirty years either way so that no reply overflows the clock.
  if (const auto expiresIn = numberMember(object, "expires_in");
      expiresIn && std::isfinite(*expiresIn)) {
    // Example: 3599.7 becomes 3599 seconds; a negative value gives an expiry in the past.
    const double seconds = std::clamp(std::trunc(*expiresIn), -1e9, 1e9);
    tokens.accessTokenExpiresAt = now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
  }
  return tokens;
}

}  // namespace

OAuthError::OAuthError(Kind kind, const std::string& detail)
    : std::runtime_error(detail.empty() ? kindName(kind) : kindName(kind) + ": " + detail),
      kind_(kind) {}

AuthorizationRequest AuthorizationRequest::make(URL authorizationEndpoint, URL tokenEndpoint,
                                                std::string clientID, std::string scope,
                                                URL redirectURI, std::string responseType) {
  // The last three fields each receive their own fresh 43-character random value, so no two
  // requests share them.
  return {std::move(authorizationEndpoint),
          std::move(tokenEndpoint),
          std::move(clientID),
          std::move(scope),
          std::move(redirectURI),
          std::move(responseType),
          randomValue(),
          randomValue(),
          randomValue()};
}

std::string AuthorizationRequest::codeChallenge() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The S256 challenge: the SHA-256 of the verifier's bytes in unpadded base64url, which is 43
  // characters long.
  SHA256(reinterpret_cast<const unsigned char*>(codeVerifier.data()), codeVerifier.size(), digest);
  return base64URL(digest, sizeof digest);
}

std::optional<URL> AuthorizationRequest::browserURL() const {
  // The endpoint's own query is dropped, and its fragment moves after the new query.
  std::string base = authorizationEndpoint.absoluteString();
  std::string fragment;
  if (const auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.erase(hash);
  }
  if (const auto question = base.find('?'); question != std::string::npos) base.erase(question);
  const std::vector<FormBody::Field> items = {{"response_type", responseType},
                                              {"client_id", clientID},
                                              {"redirect_uri", redirectURI.absoluteString()},
                                              {"scope", scope},
                                              {"state", state},
                                              {"nonce", nonce},
                                              {"code_challenge", codeChallenge()},
                                              {"code_challenge_method", "S256"}};
  std::string query;
  for (const auto& [name, value] : items) {
    if (!query.empty()) query += '&';
    // "&", "=" and "+" in a value are escaped too, so a query parser reads the value back whole.
    std::string encoded = FormBody::percentEncode(value);
    std::string escaped;
    for (const char c : encoded) {
      if (c == '=') {
        escaped += "%3D";
      } else if (c == '+') {
        escaped += "%2B";
      } else {
        escaped += c;
      }
    }
    query += name + "=" + escaped;
  }
  return URL::parse(base + "?" + query + fragment);
}

namespace AuthorizationChecks {

void checkIDToken(const std::string& idToken, const std::string& clientID, const std::string& nonce,
                  Date now) {
  // Each refusal throws invalidIDToken with a short fixed reason and none of the token's content.
  const auto refuse = [](const char* what) {
    throw OAuthError(OAuthError::Kind::invalidIDToken, what);
  };
  JSON::Value claims;
  try {
    const auto jws = JOSE::CompactJWS::parse(idToken);
    // Parsed without throwing, so a payload that is not JSON fails the object check below.
    claims = JSON::Value::parse(jws.payload.begin(), jws.payload.end(), nullptr, false);
  } catch (const JWSParseError&) {
    refuse("not a compact JWS");
  }
  if (!claims.is_object()) refuse("claims are not a JSON object");

  // The audience holds when aud is the client ID, or an array containing it; failing that, a
  // matching azp is accepted.
  bool audienceHolds = false;
  if (const auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) {
      audienceHolds = aud->get<std::string>() == clientID;
    } else if (aud->is_array()) {
      for (const auto& entry : *aud) {
        if (entry.is_string() && entry.get<std::string>() == clientID) audienceHolds = true;
      }
    }
  }
  const std::string* azp = stringMember(claims, "azp");
  if (!audienceHolds && !(azp && *azp == clientID)) refuse("audience");

  const double nowSeconds = secondsOf(now);
  const auto expires = numberMember(claims, "exp");
  // exp must lie strictly after now; a missing or non-numeric exp counts as expired.
  if (!expires || !(*expires > nowSeconds)) refuse("expired");
  const auto issued = numberMember(claims, "iat");
  // Example: with now at 1000 s, an iat from 400 through 1600 passes.
  if (!issued || !(std::fabs(*issued - nowSeconds) <= static_cast<double>(kMaxIssueSkew.count()))) {
    refuse("issue time");
  }
  const std::string* tokenNonce = stringMember(claims, "nonce");
  // The nonce must equal the one sent in the browser URL.
  if (!tokenNonce || *tokenNonce != nonce) refuse("nonce");
}

}  // namespace AuthorizationChecks

AuthorizationFlow::AuthorizationFlow(AuthorizationRequest request,
                                     std::shared_ptr<ExternalUserAgent> agent, Executor& executor,
                                     std::shared_ptr<HTTPTransport> exchangeTransport,
                                     Completion completion)
    : request_(std::move(request)),
      agent_(std::move(agent)),
      executor_(executor),
      exchangeTransport_(std::move(exchangeTransport)),
      completion_(std::move(completion)) {}

std::shared_ptr<AuthorizationFlow> AuthorizationFlow::present(
    AuthorizationRequest request, std::shared_ptr<ExternalUserAgent> agent, Executor& executor,
    std::shared_ptr<HTTPTransport> exchangeTransport, Completion completion) {
  std::shared_ptr<AuthorizationFlow> flow(
      new AuthorizationFlow(std::move(request), std::move(agent), executor,
                            std::move(exchangeTransport), std::move(completion)));
  // A missing agent, or one that will not present, ends the flow at once with browserUnavailable;
  // the flow is still returned, already finished.
  if (!flow->agent_ || !flow->agent_->present(flow->request_, *flow)) {
    flow->fail(std::make_exception_ptr(
        OAuthError(OAuthError::Kind::browserUnavailable, "the browser could not be opened")));
  }
  return flow;
}

bool AuthorizationFlow::resumeWithRedirect(const URL& url) {
  // Query and fragment are left out of the comparison because they carry the redirect's
  // parameters.
  const URL& expected = request_.redirectURI;
  if (url.scheme() != expected.scheme() || url.user() != expected.user() ||
      url.password() != expected.password() || url.host() != expected.host() ||
      url.port() != expected.port() || url.path() != expected.path()) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // Only the first matching redirect is taken; later ones, and any arriving after the flow ended,
  // return false.
  if (ended_ || redirectTaken_) return false;
  redirectTaken_ = true;
  // The exchange task holds the flow through shared_from_this, so the flow stays alive until the
  // task calls finish.
  exchange_ = spawn(executor_, exchange(shared_from_this(), url));
  return true;
}

void AuthorizationFlow::fail(std::exception_ptr error) { finish(std::nullopt, std::move(error)); }

void AuthorizationFlow::cancel() {
  fail(std::make_exception_ptr(
      OAuthError(OAuthError::Kind::flowCancelled, "the sign-in was cancelled")));
}

void AuthorizationFlow::finish(std::optional<AuthorizationTokens> tokens,
                               std::exception_ptr error) {
  Completion completion;
  TaskHandle<> exchange;
  {
    std::lock_guard lock(mutex_);
    // The first ending wins and later calls return without delivering, so the completion runs at
    // most once.
    if (ended_) return;
    ended_ = true;
    completion = std::move(completion_);
    exchange = exchange_;
  }
  // The exchange task ends the flow itself; any other ending stops it.
  if (error) exchange.cancel();
  auto deliver = [completion = std::move(completion), tokens = std::move(tokens), error] {
    if (completion) completion(tokens, error);
  };
  // With an agent, the completion runs through its dismiss callback; without one, it runs
  // directly.
  if (agent_) {
    agent_->dismiss(false, std::move(deliver));
  } else {
    deliver();
  }
}

Task<> AuthorizationFlow::exchange(std::shared_ptr<AuthorizationFlow> self, URL redirect) {
  std::exception_ptr error;
  std::optional<AuthorizationTokens> tokens;
  try {
    const AuthorizationRequest& request = self->request_;
    // The checks run in order: a server error first, then state, then a non-empty code, so an
    // error redirect reports serverError even when it carries no state.
    const auto items = queryItems(redirect.query());
    if (const auto it = items.find("error"); it != items.end()) {
      throw OAuthError(OAuthError::Kind::serverError, safeCode(it->second));
    }
    if (const auto it = items.find("state"); it == items.end() || it->second != request.state) {
      throw OAuthError(OAuthError::Kind::stateMismatch,
                       "the redirect's state is not the request's");
    }
    const auto code = items.find("code");
    if (code == items.end() || code->second.empty()) {
      throw OAuthError(OAuthError::Kind::invalidRedirect, "the redirect carries no code");
    }
    URLRequest exchangeRequest;
    exchangeRequest.url = request.tokenEndpoint;
    exchangeRequest.method = "POST";
    exchangeRequest.headerFields["Content-Type"] =
        "application/x-www-form-urlencoded; charset=UTF-8";
    exchangeRequest.body = FormBody::encode({{"grant_type", "authorization_code"},
                                             {"redirect_uri", request.redirectURI.absoluteString()},
                                             {"code", code->second},
                                             {"code_verifier", request.codeVerifier},
                                             {"client_id", request.clientID}});
    exchangeRequest.timeout = 60s;
    const HTTPResponse response = co_await self->exchangeTransport_->send(exchangeRequest);
    // Only the status and a sanitized error code go into the message; the reply body itself is not
    // copied.
    if (response.status != 200) {
      std::string detail = "status " + std::to_string(response.status);
      const auto body =
          JSON::Value::parse(response.body.begin(), response.body.end(), nullptr, false);
      if (body.is_object()) {
        if (const auto* oauthCode = stringMember(body, "error"))
          detail += " " + safeCode(*oauthCode);
      }
      throw OAuthError(OAuthError::Kind::tokenExchangeFailed, detail);
    }
    const Date now = currentExecutor().wallNow();
    AuthorizationTokens reply = readTokenReply(response.body, now);
    if (reply.idToken) {
      // The claims are checked only when an ID token is present; a reply without one passes here
      // and is refused by completeBrowserSignIn.
      AuthorizationChecks::checkIDToken(*reply.idToken, request.clientID, request.nonce, now);
    }
    tokens = std::move(reply);
  } catch (...) {
    error = std::current_exception();
  }
  // Success and failure alike end through finish, which passes the result on to the completion.
  self->finish(std::move(tokens), error);
}

}  // namespace vz
