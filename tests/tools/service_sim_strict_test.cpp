// The simulator refuses what the real service would refuse, so that a client fault shows at
// once instead of passing unseen.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/tools/service_sim_fixture.h"

namespace vz::sim {
namespace {

using nlohmann::json;

TEST_F(ServiceSimTest, ChangingRequestsNeedAnIdempotencyKeyUsedForThemAlone) {
  signIn();
  const std::string device = registerDevice("K-device");
  // A ready connection is needed so that the switch-location and delete paths below name something
  // that exists.
  const std::string connection = connectReady(device, "K-connect");
  const std::string base = "/api/v1/vpn/connections";
  struct Row {
    const char* method;
    std::string path, body;
  } rows[] = {
      {"POST", "/api/v1/devices", registrationBody(std::string(43, 'Q') + "=").dump()},
      {"POST", base, json{{"deviceId", device}, {"locationId", "us"}}.dump()},
      {"POST", base + "/" + connection + "/switch-location", json{{"locationId", "us"}}.dump()},
      {"DELETE", base + "/" + connection, ""},
  };
  // Each request is sent twice: once without a key, then with "K-device", the key already spent on
  // the first registration.
  for (const Row& row : rows) {
    const HttpReply missing = api(row.method, row.path, row.body);
    EXPECT_EQ(missing.status, 400) << row.method << " " << row.path;
    EXPECT_EQ(missing.data()["code"], "IDEMPOTENCY_KEY_REQUIRED") << row.path;
    // The registration's key on another method or path is a reuse, as with another body.
    const HttpReply reused = api(row.method, row.path, row.body, "K-device");
    EXPECT_EQ(reused.status, 422) << row.path;
    EXPECT_EQ(reused.data()["code"], "IDEMPOTENCY_KEY_REUSED") << row.path;
  }
  // Renewal changes nothing that a repeat could duplicate and takes no key.
  EXPECT_EQ(api("POST", base + "/" + connection + "/renew").status, 200);
}

TEST_F(ServiceSimTest, DeviceRegistrationIsChecked) {
  signIn();
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  std::string hundredFamilies;
  // The 100 copies make 500 code points, yet the row expects 201 while "101 characters" fails, so
  // the limit counts user-perceived characters.
  for (int i = 0; i < 100; ++i) hundredFamilies += family;
  struct Row {
    const char* name;
    json change;
    long status;
    const char* code;
  } rows[] = {
      {"empty name", {{"name", ""}}, 400, "INVALID_DEVICE_NAME"},
      {"101 characters", {{"name", std::string(101, 'n')}}, 400, "INVALID_DEVICE_NAME"},
      {"unknown platform", {{"platform", "BEOS"}}, 400, "INVALID_PLATFORM"},
      {"platform in lower case", {{"platform", "linux"}}, 400, "INVALID_PLATFORM"},
      {"version without patch", {{"clientVersion", "linux/0.1"}}, 400, "INVALID_CLIENT_VERSION"},
      {"version with leading zero",
       {{"clientVersion", "linux/0.01.0"}},
       400,
       "INVALID_CLIENT_VERSION"},
      {"version of an unknown platform",
       {{"clientVersion", "beos/1.0.0"}},
       400,
       "INVALID_CLIENT_VERSION"},
      {"version without platform", {{"clientVersion", "0.1.0"}}, 400, "INVALID_CLIENT_VERSION"},
      {"key of 31 bytes",
       {{"publicKey", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="}},
       400,
       "INVALID_PUBLIC_KEY"},
      {"key of zeros", {{"publicKey", std::string(43, 'A') + "="}}, 400, "INVALID_PUBLIC_KEY"},
      {"key not Base64", {{"publicKey", std::string(43, '-') + "="}}, 400, "INVALID_PUBLIC_KEY"},
      // 100 user-perceived characters of five code points each.
      {"100 families",
       {{"name", hundredFamilies}, {"publicKey", std::string(43, 'Q') + "="}},
       201,
       nullptr},
      {"pre-release version",
       {{"clientVersion", "macos/1.2.3-beta.1+build.5"}, {"publicKey", std::string(43, 'g') + "="}},
       201,
       nullptr},
  };
  // The counter gives each row its own key (K1, K2, …), so no row is taken as a replay or a reuse
  // of another.
  int n = 0;
  for (const Row& row : rows) {
    json body = registrationBody();
    // update() overwrites only the members that the row names, so every other member keeps its
    // valid default and the row tests one fault.
    body.update(row.change);
    const HttpReply reply =
        api("POST", "/api/v1/devices", body.dump(), std::string("K").append(std::to_string(++n)));
    EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.body;
    if (row.code != nullptr) {
      EXPECT_EQ(reply.data()["code"], row.code) << row.name;
    }
  }

  // A key belongs to one device, whichever account registered it.
  registerDevice("K-first");
  signIn("totp@example.test");
  // The second account sends the same default key and is refused with 409 PUBLIC_KEY_IN_USE.
  const HttpReply taken = api("POST", "/api/v1/devices", registrationBody().dump(), "K-other");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.data()["code"], "PUBLIC_KEY_IN_USE");
}

TEST_F(ServiceSimTest, DeviceHoldsOneLiveConnection) {
  signIn();
  const std::string device = registerDevice();
  const std::string first = connectReady(device, "K1");
  // A second connect on the same device is refused while the first connection is live.
  const HttpReply second = connect(device, "us", "K2");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.data()["code"], "DEVICE_ALREADY_CONNECTED");

  // The DELETE answers with an operation; only once that operation reads SUCCEEDED does a new
  // connect on the device get 202.
  const json release = api("DELETE", "/api/v1/vpn/connections/" + first, "", "K3").data();
  EXPECT_EQ(api("GET", "/api/v1/operations/" + release["id"].get<std::string>()).data()["status"],
            "SUCCEEDED");
  EXPECT_EQ(connect(device, "us", "K4").status, 202);
}

TEST_F(ServiceSimTest, IdTokenComesOnlyWithTheOpenidScope) {
  struct Row {
    const char* scope;  // nullptr: none sent
    bool idToken;
  } rows[] = {{nullptr, false},
              {"profile email", false},
              {"openidx", false},
              {"openid", true},
              {"profile openid", true}};
  for (const Row& row : rows) {
    std::string form = "grant_type=password&username=active%40example.test&password=demo-active";
    // The nullptr row sends no scope parameter at all.
    if (row.scope != nullptr) form += std::string("&scope=") + row.scope;
    const json first = token(form).data();
    EXPECT_EQ(first.contains("id_token"), row.idToken) << (row.scope ? row.scope : "none");
    // A refresh keeps the scope of the sign-in.
    const json refreshed =
        token("grant_type=refresh_token&refresh_token=" + first["refresh_token"].get<std::string>())
            .data();
    EXPECT_EQ(refreshed.contains("id_token"), row.idToken) << (row.scope ? row.scope : "none");
  }
}

}  // namespace
}  // namespace vz::sim
