// A simulator that keeps its state goes on after a restart where it stopped; one that does not
// starts afresh.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/tools/service_sim_fixture.h"

namespace vz::sim {
namespace {

using nlohmann::json;

TEST_F(ServiceSimTest, KeptStateSurvivesARestart) {
  sim_->stop();
  sim_ = startSim(true);
  const json grant = control("/sessions", {{"email", "active@example.test"}});
  token_ = grant["access_token"];
  const std::string device = registerDevice("K-device");
  control("/settings", {{"operationSeconds", 0}});
  const HttpReply first = connect(device, "eu", "K-connect");
  const std::string opPath = "/api/v1/operations/" + first.data()["id"].get<std::string>();
  const std::string connection = api("GET", opPath).data()["connectionId"];
  const std::string caPem = sim_->caPem();
  const std::string keySet =
      send("GET", identityHost(), "/realms/tavixvpn/protocol/openid-connect/certs").body;

  sim_->stop();
  sim_ = startSim(true);
  EXPECT_EQ(sim_->caPem(), caPem);
  EXPECT_EQ(send("GET", identityHost(), "/realms/tavixvpn/protocol/openid-connect/certs").body,
            keySet);
  // The same access token still works, on the same device and connection.
  const json ready = api("GET", "/api/v1/vpn/connections/" + connection).data();
  EXPECT_EQ(ready["status"], "READY");
  EXPECT_EQ(ready["deviceId"], device);
  EXPECT_EQ(api("GET", opPath).data()["status"], "SUCCEEDED");
  EXPECT_EQ(registerDevice("K-device"), device);
  const HttpReply replay = connect(device, "eu", "K-connect");
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(replay.body, first.body);
  EXPECT_EQ(connect(device, "eu", "K-other").data()["code"], "DEVICE_ALREADY_CONNECTED");
  EXPECT_EQ(control("/settings", json::object())["operationSeconds"], 0);
  EXPECT_EQ(
      token("grant_type=refresh_token&refresh_token=" + grant["refresh_token"].get<std::string>())
          .status,
      200);

  // Without keeping, a start on the same folder is fresh.
  sim_->stop();
  sim_ = startSim(false);
  EXPECT_TRUE(control("/state")["devices"].empty());
  EXPECT_NE(sim_->caPem(), caPem);
}

TEST_F(ServiceSimTest, UnreadableStateFileStopsTheStart) {
  sim_->stop();
  sim_.reset();
  std::ofstream(dir_ / "state.json") << "{\"service\": {\"version\": 1}, \"signingKeys\": []}";
  EXPECT_THROW(startSim(true), std::runtime_error);
  std::ofstream(dir_ / "state.json") << "not json";
  EXPECT_THROW(startSim(true), std::runtime_error);
}

}  // namespace
}  // namespace vz::sim
