// The identity server's faults: ID tokens with changed claims or foreign signatures, key
// rotation, and changed identity and discovery documents, each checked against the client's
// own token validation where the outcome is fixed.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/api_records.h"
#include "core/json.h"
#include "core/token_validation.h"
#include "tests/tools/service_sim_fixture.h"

namespace vz::sim {
namespace {

using nlohmann::json;

// The password-grant form for the active demo account; the username's "@" is sent as %40, and
// scope=openid is what brings an id_token into the reply.
constexpr char kSignIn[] =
    "grant_type=password&scope=openid&username=active%40example.test&password=demo-active";
constexpr char kCerts[] = "/realms/tavixvpn/protocol/openid-connect/certs";

class ServiceSimIdentityTest : public ServiceSimTest {
 protected:
  // Only the body is kept and the status is not checked, so whatever body the certs request
  // returns is what validation gets.
  std::string keys() { return send("GET", identityHost(), kCerts).body; }
  // Whether the client's validation accepts `idToken` against the current key set.
  bool clientAccepts(const std::string& idToken) {
    // The key set is fetched again on every check, so a check made after a rotation or a drop sees
    // the keys published now, not those in force when the token was issued.
    const std::string set = keys();
    try {
      // The two optional arguments are passed empty, and the time is the real system clock rather
      // than the simulator's.
      TokenValidation::verify(idToken, Bytes(set.begin(), set.end()), std::nullopt, std::nullopt,
                              std::chrono::system_clock::now());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_F(ServiceSimIdentityTest, IdTokenFaultsChangeTheNextTokens) {
  struct Row {
    const char* name;
    json fault;
    const char* claim;
    json expected;  // null: the claim is missing
    int accepted;   // by the client's validation: 1 yes, 0 no, -1 not fixed here
  } rows[] = {
      {"other issuer",
       {{"set", {{"iss", "https://elsewhere.test/realms/x"}}}},
       "iss",
       "https://elsewhere.test/realms/x",
       0},
      {"other audience", {{"set", {{"aud", "someone-else"}}}}, "aud", "someone-else", 0},
      {"no subject", {{"remove", {"sub"}}}, "sub", nullptr, 0},
      {"no azp", {{"remove", {"azp"}}}, "azp", nullptr, -1},
      {"nonce added", {{"set", {{"nonce", "N-other"}}}}, "nonce", "N-other", -1},
      {"expired an hour ago", {{"shift", {{"exp", -3900}}}}, "typ", "ID", 0},
      {"issued in the future", {{"shift", {{"iat", 3600}}}}, "typ", "ID", 0},
  };
  // Each row installs its fault, takes exactly one token, checks the changed claim and the
  // client's verdict, and then checks that the following token is valid again.
  for (const Row& row : rows) {
    control("/faults/id-token", row.fault);
    // If the reply has no id_token, converting the null member to a string throws and the test
    // fails with an error.
    const std::string idToken = token(kSignIn).data()["id_token"];
    const json claims = claimsOf(idToken);
    // The remove rows carry a null expected value, so the claim must be absent; the shift rows
    // check "typ", which the fault leaves as "ID", to confirm that only the times moved.
    if (row.expected.is_null()) {
      EXPECT_FALSE(claims.contains(row.claim)) << row.name;
    } else {
      EXPECT_EQ(claims[row.claim], row.expected) << row.name;
    }
    // The rows marked -1 ("no azp", "nonce added") check only the claim; for "other issuer",
    // accepted is 0, so clientAccepts must return false.
    if (row.accepted >= 0) {
      EXPECT_EQ(clientAccepts(idToken), row.accepted == 1) << row.name;
    }
    // The fault was for one token.
    EXPECT_TRUE(clientAccepts(token(kSignIn).data()["id_token"])) << row.name;
  }

  // The count makes the fault last for that many tokens: the next two fail validation and the
  // third passes.
  control("/faults/id-token", {{"foreignKey", true}, {"count", 2}});
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(clientAccepts(token(kSignIn).data()["id_token"]));
  EXPECT_TRUE(clientAccepts(token(kSignIn).data()["id_token"]));

  control("/faults/id-token", {{"kid", "unknown-kid"}});
  const std::string labelled = token(kSignIn).data()["id_token"];
  EXPECT_EQ(headerOf(labelled)["kid"], "unknown-kid");
  // The header names a key that the published set does not hold, and the client refuses the token.
  EXPECT_FALSE(clientAccepts(labelled));
}

TEST_F(ServiceSimIdentityTest, KeyRotationAddsANewKeyThenDropsTheOld) {
  const std::string before = token(kSignIn).data()["id_token"];
  const std::string oldKid = headerOf(before)["kid"];
  // The reply lists the kids with the old one first and the new one second, as the two assertions
  // below pin down.
  const json rotated = control("/identity/rotate-key", json::object());
  ASSERT_EQ(rotated["kids"].size(), 2u);
  EXPECT_EQ(rotated["kids"][0], oldKid);
  // Both keys are published at once, which is why a token signed before the rotation still passes
  // on the next lines.
  EXPECT_EQ(json::parse(keys())["keys"].size(), 2u);

  const std::string after = token(kSignIn).data()["id_token"];
  EXPECT_EQ(headerOf(after)["kid"], rotated["kids"][1]);
  EXPECT_TRUE(clientAccepts(before));
  EXPECT_TRUE(clientAccepts(after));

  // After the drop, only the new kid is left, so the earlier token loses its key and fails, while
  // the later one still passes.
  EXPECT_EQ(control("/identity/drop-old-keys", json::object())["kids"].size(), 1u);
  EXPECT_FALSE(clientAccepts(before));
  EXPECT_TRUE(clientAccepts(after));
}

TEST_F(ServiceSimIdentityTest, IdentityRecordAndDiscoveryCanBeOverridden) {
  const auto decoder = JSON::makeDecoder();
  const std::string discoveryPath = "/realms/tavixvpn/.well-known/openid-configuration";
  // The two overrides are sent in one patch; afterwards each served document fails its own client
  // check by throwing.
  control("/identity/override",
          {{"identity", {{"accountUrl", identityIssuer() + "/account"}}},
           {"discovery", {{"jwks_uri", "https://elsewhere.test/realms/tavixvpn/certs"}}}});
  EXPECT_THROW(decoder.decode<vz::Identity>(send("GET", apiHost(), "/api/v1/identity").body)
                   .validateAgainstEnvironment(),
               std::exception);
  EXPECT_THROW(decoder.decode<vz::Discovery>(send("GET", identityHost(), discoveryPath).body)
                   .validateEndpoints(),
               std::exception);

  // A null member removes it; a null patch ends the override.
  control("/identity/override", {{"discovery", {{"end_session_endpoint", nullptr}}}});
  // A null member inside a patch removes that member from the served document.
  EXPECT_FALSE(send("GET", identityHost(), discoveryPath).data().contains("end_session_endpoint"));
  // A null in place of a whole patch ends that override; with both ended, both documents pass
  // their checks again.
  control("/identity/override", {{"identity", nullptr}, {"discovery", nullptr}});
  EXPECT_NO_THROW(decoder.decode<vz::Identity>(send("GET", apiHost(), "/api/v1/identity").body)
                      .validateAgainstEnvironment());
  EXPECT_NO_THROW(decoder.decode<vz::Discovery>(send("GET", identityHost(), discoveryPath).body)
                      .validateEndpoints());
}

}  // namespace
}  // namespace vz::sim
