#include "core/environment.h"

#include <cstdlib>

namespace vz {
namespace {

// The texts are fixed at build time and checked by the build to be plain host names, so a
// parse failure is a broken build, not a run-time condition.
URL fixedURL(const std::string& text) {
  auto url = URL::parse(text);
  if (!url) std::abort();
  return *std::move(url);
}

}  // namespace

namespace Environment {

const std::string& apiHost() {
  static const std::string host = VZ_API_HOST;
  return host;
}

const std::string& identityHost() {
  static const std::string host = VZ_IDENTITY_HOST;
  return host;
}

const URL& apiBaseURL() {
  static const URL url = fixedURL("https://" + apiHost());
  return url;
}

const std::string& identityIssuer() {
  static const std::string issuer = "https://" + identityHost() + "/realms/tavixvpn";
  return issuer;
}

const URL& websiteURL() {
  static const URL url = fixedURL(std::string("https://") + VZ_WEBSITE_HOST);
  return url;
}

const URL& redirectURI() {
  static const URL url = fixedURL("http://127.0.0.1:43821/callback");
  return url;
}

const std::string& clientID() {
  static const std::string id = "tavixvpn-desktop";
  return id;
}

const std::string& tunnelBundleIdentifier() {
  static const std::string id = "zez.uviduvureda.zivud.tunnel";
  return id;
}

}  // namespace Environment

const std::vector<std::string>& controlHosts() {
  static const std::vector<std::string> hosts = {Environment::apiHost(),
                                                 Environment::identityHost()};
  return hosts;
}

}  // namespace vz
