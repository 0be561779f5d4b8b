// A simulator that keeps its state goes on after a restart where it stopped; one that does not
// starts afresh.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// Idle connections (a client that keeps its connection for the next request, or one that never
// sends) end with the simulator: a stop does not wait out their 60 s of patience.
TEST_F(ServiceSimTest, AStopEndsIdleConnectionsAtOnce) {
  std::vector<int> sockets;
  for (const int port : {sim_->port(), sim_->controlPort()}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // The control connection has had a whole request answered and stays open for the next one.
  const std::string request = "GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::write(sockets[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  char reply[64];
  ASSERT_GT(::read(sockets[1], reply, sizeof reply), 0);

  const auto begin = std::chrono::steady_clock::now();
  sim_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  for (const int fd : sockets) ::close(fd);
}

}  // namespace
}  // namespace vz::sim
