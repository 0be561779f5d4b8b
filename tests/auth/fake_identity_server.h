// A scripted identity side for the session's unit tests: answers the identity record, the
// discovery document, the key set and the token endpoint on a FakeHTTPTransport, and signs ID
// tokens with a key of its own.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/http_transport.h"
#include "core/types.h"
#include "tests/support/fake_http_transport.h"

namespace vz::testing {

using Json = nlohmann::json;

class FakeIdentityServer {
 public:
  /// Serves every request of `transport` that its script does not answer.
  explicit FakeIdentityServer(FakeHTTPTransport& transport);

  static std::string issuer();
  static std::string tokenEndpoint();
  static std::string discoveryURL();
  static std::string keySetURL();
  static std::string endSessionEndpoint();

  /// The identity record and the discovery document as served; tests may change them.
  Json identity;
  Json discovery;
  int discoveryStatus = 200;
  int keySetStatus = 200;

  /// Answers the token endpoint; the default refuses with 500.
  std::function<HTTPResponse(const URLRequest&)> token;

  /// How many times each was asked.
  int discoveryFetches = 0;
  int keySetFetches = 0;
  /// The bodies sent to the token endpoint, in order.
  std::vector<std::string> tokenBodies;

  /// Claims of an ID token for `subject`, valid at `now` (seconds since the epoch).
  Json claims(const std::string& subject, double now) const;
  /// A signed compact ID token.
  std::string sign(const Json& claims) const;
  /// A token reply with a signed ID token for `subject` (none when `subject` is empty).
  Json tokenReply(const std::string& access, const std::string& refresh, const std::string& subject,
                  double now, double expiresIn = 300) const;

  static HTTPResponse json(int status, const Json& body);

 private:
  HTTPResponse serve(const URLRequest& request);
};

}  // namespace vz::testing
