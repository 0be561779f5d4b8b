/*
 * Checks that the Environment constants are derived from apiHost and identityHost. The API base
 * URL must carry no path or port, and the identity issuer must be a realm path on the identity
 * host. controlHosts must list the API host before the identity host.
 */
#include "core/environment.h"

#include <gtest/gtest.h>

namespace vz {
namespace {

TEST(EnvironmentTest, ConstantsAgreeWithTheBuiltInHosts) {
  EXPECT_EQ(Environment::apiBaseURL().absoluteString(), "https://" + Environment::apiHost());
  EXPECT_EQ(Environment::apiBaseURL().host(), Environment::apiHost());
  EXPECT_EQ(Environment::apiBaseURL().path(), "");
  EXPECT_EQ(Environment::apiBaseURL().port(), std::nullopt);
  EXPECT_EQ(Environment::identityIssuer(),
            "https://" + Environment::identityHost() + "/realms/tavixvpn");
  EXPECT_EQ(Environment::websiteURL().scheme(), "https");
  EXPECT_EQ(Environment::websiteURL().path(), "");
  // The redirect URI is plain http on a loopback address with a fixed port, unlike the https URLs
  // above.
  EXPECT_EQ(Environment::redirectURI().absoluteString(), "http://127.0.0.1:43821/callback");
  EXPECT_EQ(Environment::clientID(), "tavixvpn-desktop");
  EXPECT_EQ(Environment::tunnelBundleIdentifier(), "zez.uviduvureda.zivud.tunnel");
}

TEST(EnvironmentTest, ControlHostsAreTheAPIHostThenTheIdentityHost) {
  EXPECT_EQ(controlHosts(),
            (std::vector<std::string>{Environment::apiHost(), Environment::identityHost()}));
}

}  // namespace
}  // namespace vz
