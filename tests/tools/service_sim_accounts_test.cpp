// Accounts, locations, devices and sign-in sessions changed while the simulator runs, as the
// real service's would be by its operators or by time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/tools/service_sim_fixture.h"

namespace vz::sim {
namespace {

using nlohmann::json;

// Each change is made through the control API while the simulator keeps running. The listing is
// then read back keyed by id, so the checks do not depend on the order in which the service lists
// its locations.
TEST_F(ServiceSimTest, LocationsChangeAtRunTime) {
  signIn();
  const std::string device = registerDevice();
  control("/locations/ap", {{"available", true}});
  control("/locations/eu", {{"allowed", false}});
  control("/locations/jp", {{"name", "Japan"}, {"region", "ap"}});
  control("/locations/us", {{"remove", true}});
  json byId;
  // `byId` starts as null and becomes an object on the first string-keyed assignment, with each
  // location's id string as its key.
  for (const json& l : api("GET", "/api/v1/locations").data()) byId[l["id"].get<std::string>()] = l;
  EXPECT_FALSE(byId.contains("us"));
  EXPECT_EQ(byId["jp"]["name"], "Japan");
  EXPECT_EQ(byId["eu"]["allowed"], false);
  struct Row {
    const char* location;
    long status;
    const char* code;
  } rows[] = {
      {"eu", 403, "LOCATION_NOT_ALLOWED"}, {"us", 404, "LOCATION_NOT_FOUND"}, {"ap", 202, nullptr}};
  // Each location gets its own idempotency key, "K-eu", "K-us" and "K-ap", so no attempt is taken
  // as a repeat of another. A disallowed location gives 403 and a removed one 404. "ap" was made
  // available above, so it is accepted with 202 and has no code to check.
  for (const Row& row : rows) {
    const HttpReply reply = connect(device, row.location, std::string("K-") + row.location);
    EXPECT_EQ(reply.status, row.status) << row.location;
    if (row.code != nullptr) {
      EXPECT_EQ(reply.data()["code"], row.code) << row.location;
    }
  }
  // Removing a location the service does not have is answered with 400 rather than treated as
  // done.
  EXPECT_EQ(controlRaw("POST", "/locations/xx", R"({"remove":true})").status, 400);
}

// Both devices are registered before the limits drop to one connection and two devices. Both stay
// registered, and only a third registration meets the device limit.
TEST_F(ServiceSimTest, PlanAndLimitsChangeAtRunTime) {
  signIn();
  const std::string first = registerDevice("K1");
  // The second device needs a public key that differs from the default. Forty-three characters
  // plus "=" make 44, the same length as `kDevicePublicKey`.
  const std::string second = registerDevice("K2", std::string(43, 'Q') + "=");
  control("/accounts/update",
          {{"email", "active@example.test"},
           {"subscription", {{"status", "trialing"}, {"plan", "Trial"}, {"trialDays", 3}}},
           {"access", {{"maxConcurrentDeviceConnections", 1}, {"maxRegisteredDevices", 2}}}});
  const json subscription = api("GET", "/api/v1/billing/subscription").data();
  EXPECT_EQ(subscription["status"], "trialing");
  EXPECT_EQ(subscription["plan"]["name"], "Trial");
  EXPECT_FALSE(subscription.contains("paidUntil"));
  EXPECT_EQ(api("GET", "/api/v1/me/access").data()["allowed"], true);

  // With one concurrent connection allowed, the first device's accepted connect counts as live, so
  // the second device is refused.
  EXPECT_EQ(connect(first, "eu", "C1").status, 202);
  EXPECT_EQ(connect(second, "eu", "C2").data()["code"], "CONNECTION_LIMIT_REACHED");
  EXPECT_EQ(
      api("POST", "/api/v1/devices", registrationBody(std::string(43, 'g') + "=").dump(), "K3")
          .data()["code"],
      "DEVICE_LIMIT_REACHED");

  control("/accounts/update", {{"email", "active@example.test"},
                               {"subscription", {{"status", "none"}}},
                               {"access", {{"allowed", false}, {"denialCode", "PLAN_ENDED"}}}});
  EXPECT_FALSE(api("GET", "/api/v1/billing/subscription").data().contains("plan"));
  EXPECT_EQ(api("GET", "/api/v1/me/access").data()["denialCode"], "PLAN_ENDED");
  // Once access is turned off, a connect is refused with ACCESS_DENIED even for a location and key
  // not used before.
  EXPECT_EQ(connect(second, "us", "C3").data()["code"], "ACCESS_DENIED");
}

TEST_F(ServiceSimTest, DevicesAreRevokedRestoredAndDeletedAtRunTime) {
  signIn();
  const std::string device = registerDevice();
  // The device is revoked and then restored, and only after that is a connection made on it.
  // Deleting the device afterwards makes a renew of that connection answer DEVICE_REVOKED.
  control("/devices/" + device, {{"status", "REVOKED"}});
  EXPECT_EQ(connect(device, "eu", "C1").data()["code"], "DEVICE_REVOKED");
  control("/devices/" + device, {{"status", "ACTIVE"}});
  const std::string connection = connectReady(device, "C2");
  control("/devices/" + device + "/delete", json::object());
  EXPECT_TRUE(api("GET", "/api/v1/devices?offset=0&limit=100").data().empty());
  EXPECT_EQ(api("POST", "/api/v1/vpn/connections/" + connection + "/renew").data()["code"],
            "DEVICE_REVOKED");
  EXPECT_EQ(connect(device, "eu", "C3").data()["code"], "DEVICE_NOT_FOUND");
  // Deleting the same device a second time is answered with 400.
  EXPECT_EQ(controlRaw("POST", "/devices/" + device + "/delete").status, 400);
  // The key is free again once its device is gone.
  EXPECT_FALSE(registerDevice("K-again").empty());
}

// Trace with idle 60 s and maximum 100 s. The first grant's refresh life is 60 s, so advancing 61
// s makes it invalid. A new grant refreshed at 50 s has min(60, 100 − 50) = 50 s left. Another 50
// s reaches the 100 s limit and ends the session.
TEST_F(ServiceSimTest, RefreshTokensExpireWhenIdleOrWhenTheSessionIsTooOld) {
  control("/settings", {{"refreshIdleSeconds", 60}, {"refreshMaxSeconds", 100}});
  const auto signInWithPassword = [&] {
    return token(
               "grant_type=password&scope=openid&username=active%40example.test&password="
               "demo-active")
        .data();
  };
  const auto refresh = [&](const json& grant) {
    return token("grant_type=refresh_token&refresh_token=" +
                 grant["refresh_token"].get<std::string>());
  };
  json grant = signInWithPassword();
  EXPECT_EQ(grant["refresh_expires_in"], 60);
  control("/clock", {{"advanceSeconds", 61}});
  EXPECT_EQ(refresh(grant).data()["error"], "invalid_grant");

  grant = signInWithPassword();
  control("/clock", {{"advanceSeconds", 50}});
  HttpReply renewed = refresh(grant);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.data()["refresh_expires_in"], 50);  // the session's life is what is left
  control("/clock", {{"advanceSeconds", 50}});
  EXPECT_EQ(refresh(renewed.data()).data()["error_description"], "Session not active");
}

TEST_F(ServiceSimTest, EndingAnAuthSessionEndsItsTokens) {
  // The `/sessions` control returns the whole grant. This test keeps both of its tokens, whereas
  // `signIn` keeps only the access token.
  const json grant = control("/sessions", {{"email", "active@example.test"}});
  token_ = grant["access_token"];
  const json sessions = api("GET", "/api/v1/me/auth-sessions").data();
  ASSERT_EQ(sessions.size(), 1u);
  // The session is ended by the id the API itself lists. Afterwards the access token gets 401 and
  // the refresh token gets invalid_grant.
  control("/sessions/" + sessions[0]["id"].get<std::string>() + "/end", json::object());
  EXPECT_EQ(api("GET", "/api/v1/me").status, 401);
  EXPECT_EQ(
      token("grant_type=refresh_token&refresh_token=" + grant["refresh_token"].get<std::string>())
          .data()["error"],
      "invalid_grant");
}

}  // namespace
}  // namespace vz::sim
