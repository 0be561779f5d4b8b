// The simulated service's main paths, driven in-process over real HTTPS as the client reaches
// it, with its replies read through the client's own records and checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/api_records.h"
#include "core/connection.h"
#include "core/json.h"
#include "core/token_validation.h"
#include "tests/tools/service_sim_fixture.h"
#include "tools/service-sim/service.h"

namespace vz::sim {
namespace {

using nlohmann::json;

TEST_F(ServiceSimTest, RepeatedRegistrationAndConnectWithTheSameKeyAreAnsweredAsTheFirst) {
  signIn();
  const std::string device = registerDevice("K-device");
  ASSERT_FALSE(device.empty());
  // Registering again with the same key returns the same device id, and the list then holds
  // exactly one device.
  EXPECT_EQ(registerDevice("K-device"), device);
  const json list = api("GET", "/api/v1/devices?offset=0&limit=100").data();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "ACTIVE");

  const HttpReply first = connect(device, "eu", "K-connect");
  ASSERT_EQ(first.status, 202) << first.body;
  const HttpReply again = connect(device, "eu", "K-connect");
  EXPECT_EQ(again.status, 202);
  // The replay returns the same operation id and connection id, and the state keeps one
  // connection, so the repeat created nothing.
  EXPECT_EQ(again.data()["id"], first.data()["id"]);
  EXPECT_EQ(again.data()["connectionId"], first.data()["connectionId"]);
  EXPECT_EQ(control("/state")["connections"].size(), 1u);

  // The same key for another request body is a client fault, not a replay.
  EXPECT_EQ(connect(device, "us", "K-connect").data()["code"], "IDEMPOTENCY_KEY_REUSED");
}

TEST_F(ServiceSimTest, ConnectionGoesThroughItsOperationsFromConnectToRelease) {
  signIn();
  const std::string device = registerDevice();
  // With "hold", operations stay PENDING until each one is resolved through "/operations/<id>" on
  // the control side.
  control("/faults/operations", {{"outcome", "hold"}});

  const json op = connect(device, "eu", "K1").data();
  ASSERT_EQ(op["status"], "PENDING");
  const std::string id = op["connectionId"];
  EXPECT_EQ(api("GET", "/api/v1/operations/" + op["id"].get<std::string>()).data()["status"],
            "PENDING");
  // While the operation is pending, the connection has no configuration member.
  EXPECT_FALSE(api("GET", "/api/v1/vpn/connections/" + id).data().contains("configuration"));

  control("/operations/" + op["id"].get<std::string>(), {{"outcome", "succeed"}});
  const json done = api("GET", "/api/v1/operations/" + op["id"].get<std::string>()).data();
  EXPECT_EQ(done["status"], "SUCCEEDED");
  EXPECT_EQ(done["connectionId"], id);
  const json ready = api("GET", "/api/v1/vpn/connections/" + id).data();
  EXPECT_EQ(ready["status"], "READY");
  EXPECT_EQ(ready["deviceId"], device);
  const json& config = ready["configuration"];
  // rfind with a start position of 0 is a prefix test: the endpoint host must begin with
  // "127.0.1.".
  EXPECT_EQ(config["endpointHost"].get<std::string>().rfind("127.0.1.", 0), 0u);
  EXPECT_EQ(config["allowedIPs"], json::array({"0.0.0.0/0"}));
  // 44 characters is the Base64 length of 32 bytes with one "=" of padding.
  EXPECT_EQ(config["serverPublicKey"].get<std::string>().size(), 44u);
  EXPECT_GE(config["mtu"], 576);
  EXPECT_LE(config["mtu"], 9000);

  // Renewing later moves the lease end on.
  control("/clock", {{"advanceSeconds", 120}});
  // Renewal comes after the service clock has advanced 120 s, and the new leaseExpiresAt must be
  // greater than the one read before.
  const HttpReply renewed = api("POST", "/api/v1/vpn/connections/" + id + "/renew");
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_GT(renewed.data()["leaseExpiresAt"], ready["leaseExpiresAt"]);

  // A switch makes a new connection that replaces the old one once its operation succeeds.
  const json moved = api("POST", "/api/v1/vpn/connections/" + id + "/switch-location",
                         json{{"locationId", "us"}}.dump(), "K2")
                         .data();
  // The switch is sent with key "K2" and answers with a connection id that differs from the
  // current one.
  const std::string newId = moved["connectionId"];
  EXPECT_NE(newId, id);
  control("/operations/" + moved["id"].get<std::string>(), {{"outcome", "succeed"}});
  // Once the switch's operation has succeeded, the old connection answers 404.
  EXPECT_EQ(api("GET", "/api/v1/vpn/connections/" + id).status, 404);
  EXPECT_EQ(api("GET", "/api/v1/vpn/connections/" + newId).data()["locationId"], "us");

  const json released = api("DELETE", "/api/v1/vpn/connections/" + newId, "", "K3").data();
  // The release is still PENDING because the "hold" fault is still in force.
  EXPECT_EQ(released["status"], "PENDING");
  control("/operations/" + released["id"].get<std::string>(), {{"outcome", "succeed"}});
  EXPECT_EQ(api("GET", "/api/v1/vpn/connections/" + newId).status, 404);
  // After the release succeeds, the service holds no connections at all.
  EXPECT_TRUE(control("/state")["connections"].empty());
}

TEST_F(ServiceSimTest, InjectedFailureEndsTheOperationWithItsCodeAndNoConnection) {
  signIn();
  const std::string device = registerDevice();
  // With operationSeconds at 0, the operation has already ended by the first read, so the test
  // does not wait.
  control("/settings", {{"operationSeconds", 0}});
  control("/faults/operations", {{"outcome", "fail"}, {"errorCode", "SERVER_FULL"}});
  const json op = connect(device, "eu", "K1").data();
  const json failed = api("GET", "/api/v1/operations/" + op["id"].get<std::string>()).data();
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_EQ(failed["errorCode"], "SERVER_FULL");
  // A failed operation has no connectionId member at all, not even a null one.
  EXPECT_FALSE(failed.contains("connectionId"));
  EXPECT_TRUE(control("/state")["connections"].empty());
}

TEST_F(ServiceSimTest, ConnectIsRefusedWithStableCodes) {
  signIn("unverified@example.test");
  // The unverified account registers its own key ("w" repeated), since the default key cannot be
  // used by two accounts.
  const std::string denied = registerDevice("registration-0", std::string(43, 'w') + "=");
  EXPECT_EQ(connect(denied, "eu", "A").data()["code"], "ACCESS_DENIED");

  signIn();
  const std::string device = registerDevice();
  struct Row {
    const char* location;
    long status;
    const char* code;
  } rows[] = {{"ap", 409, "LOCATION_UNAVAILABLE"},
              {"sa", 403, "LOCATION_NOT_ALLOWED"},
              {"nowhere", 404, "LOCATION_NOT_FOUND"}};
  for (const Row& row : rows) {
    // Each location gets its own key ("K-ap", "K-sa", …), so no row reuses another's key.
    const HttpReply reply = connect(device, row.location, std::string("K-") + row.location);
    EXPECT_EQ(reply.status, row.status) << row.location;
    EXPECT_EQ(reply.data()["code"], row.code) << row.location;
    // headers.at throws if X-Request-Id is missing; the error body's requestId must equal that
    // header.
    EXPECT_EQ(reply.data()["requestId"], reply.headers.at("X-Request-Id")) << row.location;
  }
  // The demo account may hold two connections at once, one per device.
  const std::string second = registerDevice("registration-2", std::string(43, 'Q') + "=");
  const std::string third = registerDevice("registration-3", std::string(43, 'g') + "=");
  EXPECT_EQ(connect(device, "eu", "C1").status, 202);
  EXPECT_EQ(connect(second, "eu", "C2").status, 202);
  EXPECT_EQ(connect(third, "eu", "C3").data()["code"], "CONNECTION_LIMIT_REACHED");

  control("/faults/revoke-device", {{"deviceId", device}});
  // The device still holds its live connection from C1, yet the answer is DEVICE_REVOKED, not
  // DEVICE_ALREADY_CONNECTED.
  EXPECT_EQ(connect(device, "us", "C4").data()["code"], "DEVICE_REVOKED");
}

TEST_F(ServiceSimTest, PasswordGrantAnswersTheErrorsTheClientMaps) {
  control("/faults/rate-limit", {{"count", 1}});
  // The rate-limit fault answers the next token request with 429, whatever the credentials; the
  // password here is wrong anyway.
  const HttpReply limited = token("grant_type=password&username=active%40example.test&password=x");
  EXPECT_EQ(limited.status, 429);

  struct Row {
    const char* name;
    std::string form;
    long status;
    std::string error, description;
  } rows[] = {
      {"wrong password", "username=active%40example.test&password=nope", 401, "invalid_grant", ""},
      {"setup", "username=setup%40example.test&password=demo-setup", 400, "invalid_grant",
       "Account is not fully set up"},
      {"missing code", "username=totp%40example.test&password=demo-totp", 401, "invalid_grant", ""},
      {"with code", "username=totp%40example.test&password=demo-totp&totp=123456", 200, "", ""},
  };
  for (const Row& row : rows) {
    // Each row's form lacks grant_type, so it is added here along with the scope.
    const HttpReply reply = token("grant_type=password&scope=openid%20profile%20email&" + row.form);
    EXPECT_EQ(reply.status, row.status) << row.name;
    // value("error", "") gives an empty string when there is no error member, which matches the
    // success row.
    EXPECT_EQ(reply.data().value("error", ""), row.error) << row.name;
    if (!row.description.empty()) {
      EXPECT_EQ(reply.data()["error_description"], row.description) << row.name;
    }
  }
  // With the password grant disabled, even correct credentials get "unauthorized_client".
  control("/faults/password-grant", {{"enabled", false}});
  EXPECT_EQ(token("grant_type=password&username=active%40example.test&password=demo-active")
                .data()["error"],
            "unauthorized_client");
}

TEST_F(ServiceSimTest, RefreshRotatesTheTokenAndRefusesSpentOrRevokedOnes) {
  const json first =
      token("grant_type=password&scope=openid&username=active%40example.test&password=demo-active")
          .data();
  const json claims = claimsOf(first["id_token"]);
  EXPECT_EQ(claims["iss"], identityIssuer());
  EXPECT_EQ(claims["aud"], kClientID);
  // The id token's sid claim equals session_state from the same reply.
  EXPECT_EQ(claims["sid"], first["session_state"]);

  const std::string spent = first["refresh_token"];
  const HttpReply rotated = token("grant_type=refresh_token&refresh_token=" + spent);
  ASSERT_EQ(rotated.status, 200);
  // The refresh gives a new refresh token, keeps the same subject, and leaves the old one spent,
  // so using it again gets invalid_grant.
  EXPECT_NE(rotated.data()["refresh_token"], spent);
  EXPECT_EQ(claimsOf(rotated.data()["id_token"])["sub"], claims["sub"]);
  EXPECT_EQ(token("grant_type=refresh_token&refresh_token=" + spent).data()["error"],
            "invalid_grant");

  // Revoking refresh tokens also kills the rotated one, which had not yet been used.
  control("/faults/revoke-refresh-tokens", json::object());
  const std::string next = rotated.data()["refresh_token"];
  EXPECT_EQ(token("grant_type=refresh_token&refresh_token=" + next).data()["error"],
            "invalid_grant");
}

// The test clock moves only the service's side; the client still checks its tokens against the
// real time.
TEST_F(ServiceSimTest, IdTokensPassTheClientsCheckAfterTheClockWasAdvanced) {
  // If the simulator stamped iat with its advanced clock, the token would look issued an hour
  // ahead of real time, which the identity-fault tests show the client refuses.
  control("/clock", {{"advanceSeconds", 3600}});
  const json reply =
      token("grant_type=password&scope=openid&username=active%40example.test&password=demo-active")
          .data();
  const HttpReply keys =
      send("GET", identityHost(), "/realms/tavixvpn/protocol/openid-connect/certs");
  const auto identity = TokenValidation::verify(
      reply["id_token"].get<std::string>(), Bytes(keys.body.begin(), keys.body.end()), std::nullopt,
      std::nullopt, std::chrono::system_clock::now());
  // The session id that the client takes from the verified token must equal session_state.
  EXPECT_EQ(identity.sessionID, reply["session_state"]);
}

TEST_F(ServiceSimTest, AuthorizationCodeNeedsTheMatchingPKCEVerifier) {
  // The challenge is SHA-256 of the verifier in base64url, worked out independently.
  const std::string verifier = "verifier-0123456789-abcdefghijklmnopqrstuvwxyz.~_";
  const std::string challenge = "qsef0FUuqg-adwDH04yGvffXbSY9oA5qwjOvF85oGgw";
  const std::string redirect = "http%3A%2F%2F127.0.0.1%3A43821%2Fcallback";
  const std::string authorize =
      "/realms/tavixvpn/protocol/openid-connect/registrations?response_type=code&client_id="
      "tavixvpn-desktop&redirect_uri=" +
      redirect + "&scope=openid%20profile%20email&state=S1&nonce=N1&code_challenge=" + challenge +
      "&code_challenge_method=S256";
  // With auto-login, the authorize request is answered at once with a 302 that carries a code.
  control("/identity/auto-login", {{"email", "active@example.test"}});

  auto codeFromRedirect = [&] {
    const HttpReply reply = send("GET", identityHost(), authorize);
    EXPECT_EQ(reply.status, 302);
    const std::string location = reply.headers.at("Location");
    EXPECT_EQ(location.rfind("http://127.0.0.1:43821/callback?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=S1"), std::string::npos) << location;
    // The code runs from just past "code=" up to the next "&"; the &state=S1 check above ensures
    // that there is one.
    const size_t start = location.find("code=") + 5;
    return location.substr(start, location.find('&', start) - start);
  };
  const std::string exchange = "grant_type=authorization_code&redirect_uri=" + redirect;

  const HttpReply wrong = token(exchange + "&code=" + codeFromRedirect() +
                                "&code_verifier=verifier-0123456789-abcdefghijklmnopqrstuvwxyz.~X");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.data()["error"], "invalid_grant");

  // A fresh code is fetched here, so the result does not depend on whether the failed exchange
  // used up the first one.
  const std::string code = codeFromRedirect();
  const HttpReply right = token(exchange + "&code=" + code + "&code_verifier=" + verifier);
  ASSERT_EQ(right.status, 200) << right.body;
  // The nonce given in the authorize request, N1, comes back in the id token.
  EXPECT_EQ(claimsOf(right.data()["id_token"])["nonce"], "N1");
  // A code is good once.
  EXPECT_EQ(token(exchange + "&code=" + code + "&code_verifier=" + verifier).status, 400);

  // Another redirect target is never redirected to.
  const std::string elsewhere = std::string(authorize).replace(
      authorize.find(redirect), redirect.size(), "http%3A%2F%2F127.0.0.1%3A9%2Fcallback");
  // Changing only the port in redirect_uri turns the 302 into a 400.
  EXPECT_EQ(send("GET", identityHost(), elsewhere).status, 400);
}

TEST_F(ServiceSimTest, RequestLogRecordsWhatArrivedAndRefusesUndefinedRequests) {
  signIn();
  registerDevice("K-log");
  EXPECT_EQ(api("GET", "/api/v1/me").status, 200);
  EXPECT_EQ(send("GET", apiHost(), "/api/v1/me").status, 401);
  EXPECT_EQ(api("PUT", "/api/v1/me", "{}").status, 404);
  EXPECT_EQ(api("GET", "/api/v1/admin/users").status, 404);
  EXPECT_EQ(send("GET", websiteHost(), "/app/subscription").status, 200);
  token("grant_type=password&username=active%40example.test&password=demo-active");

  const json log = control("/requests");
  // The seven entries in order are: the device POST, the signed-in GET /me, the unsigned GET /me,
  // the PUT, the admin GET, the website GET, and the password grant.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["idempotencyKey"], "K-log");
  EXPECT_EQ(log[0]["authorization"], true);
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["platform"], "LINUX");
  EXPECT_EQ(log[2]["authorization"], false);
  EXPECT_EQ(log[2]["status"], 401);
  // The grant's logged body does not contain the password, and nothing in the log contains the
  // access token.
  EXPECT_EQ(log[6]["body"].get<std::string>().find("demo-active"), std::string::npos);
  EXPECT_EQ(log.dump().find(token_), std::string::npos);

  const json refused = control("/refused");
  // Only the two 404s (the PUT /me and the admin path) count as refused; the 401 does not.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["method"], "PUT");
  EXPECT_EQ(refused[1]["path"], "/api/v1/admin/users");

  // With a count of 1, only the next GET /me gets 503; the one after it is 200 again.
  control("/faults/status", {{"path", "/api/v1/me"}, {"status", 503}, {"count", 1}});
  EXPECT_EQ(api("GET", "/api/v1/me").status, 503);
  EXPECT_EQ(api("GET", "/api/v1/me").status, 200);
}

// The simulator writes its JSON itself; here its replies meet the client's records and checks,
// so a mistake on either side shows.
TEST_F(ServiceSimTest, RepliesDecodeAsTheClientsRecordsAndPassItsChecks) {
  const auto decoder = JSON::makeDecoder();
  // These checks are not wrapped in EXPECT, so a throw fails the test as an uncaught exception.
  decoder.decode<vz::Identity>(send("GET", apiHost(), "/api/v1/identity").body)
      .validateAgainstEnvironment();
  decoder
      .decode<vz::Discovery>(
          send("GET", identityHost(), "/realms/tavixvpn/.well-known/openid-configuration").body)
      .validateEndpoints();

  signIn();
  EXPECT_EQ(decoder.decode<vz::Customer>(api("GET", "/api/v1/me").body).email,
            "active@example.test");
  EXPECT_TRUE(decoder.decode<vz::Access>(api("GET", "/api/v1/me/access").body).allowed);
  // There must be a plan active at the real current time.
  EXPECT_TRUE(decoder.decode<vz::Subscription>(api("GET", "/api/v1/billing/subscription").body)
                  .activePlanName(std::chrono::system_clock::now())
                  .has_value());
  EXPECT_FALSE(
      decoder.decode<std::vector<vz::Location>>(api("GET", "/api/v1/locations").body).empty());
  const std::string device = registerDevice();
  EXPECT_EQ(
      decoder.decode<std::vector<vz::Device>>(api("GET", "/api/v1/devices?offset=0&limit=100").body)
          .size(),
      1u);

  // With operationSeconds at 0, the first read of the operation already shows it ended.
  control("/settings", {{"operationSeconds", 0}});
  const auto op = decoder.decode<vz::Operation>(connect(device, "eu", "K1").body);
  const auto done = decoder.decode<vz::Operation>(api("GET", "/api/v1/operations/" + op.id).body);
  ASSERT_EQ(done.status, "SUCCEEDED");
  const auto connection = decoder.decode<vz::Connection>(
      api("GET", "/api/v1/vpn/connections/" + done.connectionId.value()).body);
  EXPECT_NO_THROW(connection.validate(device, "eu", std::chrono::system_clock::now()));

  const auto sessions =
      decoder.decode<std::vector<vz::AuthSession>>(api("GET", "/api/v1/me/auth-sessions").body);
  // Exactly one auth session is listed, and it is marked as the current one.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].current);
}

}  // namespace
}  // namespace vz::sim
