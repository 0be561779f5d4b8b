/*
 * Answers the identity record, the OpenID discovery document, the key set and the token endpoint
 * by installing serve as the FakeHTTPTransport's fallback, so only requests the transport's script
 * leaves unanswered reach it. Every endpoint address derives from Environment::identityIssuer. ID
 * tokens are signed with one process-wide key whose public half is the served key set. Fetch
 * counters and the recorded token bodies let tests check what the session asked for, and the token
 * handler lets each test script the exchange.
 */
#include "tests/auth/fake_identity_server.h"

#include <stdexcept>

#include "core/environment.h"
#include "tools/service-sim/crypto.h"

namespace vz::testing {
namespace {

// One RSA key for the whole run: making one takes long under the sanitizers.
const sim::TokenSigner& signer() {
  // A function-local static, built once on first use with thread-safe initialization and shared by
  // every server in the run.
  static const sim::TokenSigner instance;
  return instance;
}

}  // namespace

FakeIdentityServer::FakeIdentityServer(FakeHTTPTransport& transport) {
  identity = {{"issuer", issuer()},
              {"discoveryUrl", discoveryURL()},
              {"desktopClientId", Environment::clientID()},
              {"accountUrl", issuer() + "/account/"},
              {"scope", "openid profile email"}};
  discovery = {{"issuer", issuer()},
               {"authorization_endpoint", issuer() + "/protocol/openid-connect/auth"},
               {"token_endpoint", tokenEndpoint()},
               {"jwks_uri", keySetURL()},
               {"end_session_endpoint", endSessionEndpoint()}};
  // The token endpoint refuses with 500 until a test installs its own handler.
  token = [](const URLRequest&) { return HTTPResponse{{}, 500}; };
  // The fallback captures this, so the server must outlive every request sent through the
  // transport.
  transport.fallback = [this](const URLRequest& request) { return serve(request); };
}

std::string FakeIdentityServer::issuer() { return Environment::identityIssuer(); }
std::string FakeIdentityServer::tokenEndpoint() {
  return issuer() + "/protocol/openid-connect/token";
}
std::string FakeIdentityServer::discoveryURL() {
  return issuer() + "/.well-known/openid-configuration";
}
std::string FakeIdentityServer::keySetURL() { return issuer() + "/protocol/openid-connect/certs"; }
std::string FakeIdentityServer::endSessionEndpoint() {
  return issuer() + "/protocol/openid-connect/logout";
}

HTTPResponse FakeIdentityServer::json(int status, const Json& body) {
  const std::string text = body.dump();
  return {Bytes(text.begin(), text.end()), status};
}

// Valid for 300 s: with now = 1000, iat is 1000 and exp is 1300; sid is "sid-" followed by the
// subject.
Json FakeIdentityServer::claims(const std::string& subject, double now) const {
  return {{"iss", issuer()},
          {"sub", subject},
          {"aud", Environment::clientID()},
          {"azp", Environment::clientID()},
          {"exp", now + 300},
          {"iat", now},
          {"sid", "sid-" + subject}};
}

std::string FakeIdentityServer::sign(const Json& claims) const { return signer().sign(claims); }

Json FakeIdentityServer::tokenReply(const std::string& access, const std::string& refresh,
                                    const std::string& subject, double now,
                                    double expiresIn) const {
  Json reply = {{"access_token", access},
                {"refresh_token", refresh},
                {"expires_in", expiresIn},
                {"token_type", "Bearer"},
                {"scope", "openid profile email"}};
  // An empty subject leaves id_token out of the reply.
  if (!subject.empty()) reply["id_token"] = sign(claims(subject, now));
  return reply;
}

HTTPResponse FakeIdentityServer::serve(const URLRequest& request) {
  // A request without a URL yields an empty string, which matches no endpoint and so reaches the
  // throw.
  const std::string url = request.url ? request.url->absoluteString() : "";
  if (url == Environment::apiBaseURL().absoluteString() + "/api/v1/identity") {
    return json(200, identity);
  }
  if (url == discoveryURL()) {
    // Counted before the status is applied, so fetches answered with an error status count too.
    ++discoveryFetches;
    return json(discoveryStatus, discovery);
  }
  if (url == keySetURL()) {
    ++keySetFetches;
    return json(keySetStatus, signer().keySet());
  }
  if (url == tokenEndpoint()) {
    // The body is recorded before the handler runs, so even a refused exchange leaves its body for
    // the test.
    tokenBodies.push_back(request.body ? bodyText(*request.body) : "");
    return token(request);
  }
  // Any other address throws, so a test surfaces a request it did not script.
  throw std::logic_error("unexpected request");
}

}  // namespace vz::testing
