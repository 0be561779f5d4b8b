// The simulator's control API: faults and knobs that let a test provoke each failure path of
// the client, each probed over real HTTPS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/service_sim_fixture.h"

namespace vz::sim {
namespace {

using nlohmann::json;

TEST_F(ServiceSimTest, RequestsWithBytesThatAreNotUtf8AreLoggedEscaped) {
  signIn();
  EXPECT_EQ(send("GET", apiHost(), "/api/v1/%FF").status, 404);
  EXPECT_EQ(api("POST", "/api/v1/devices", "{\"name\":\"\xC3\x28\"}", "K\xFE").status, 400);
  EXPECT_EQ(send("GET", apiHost(), "/api/v1/identity", "", {"X-Odd: \xE2\x82"}).status, 200);

  const json log = control("/requests");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/v1/\\xFF");
  EXPECT_EQ(log[1]["body"], "{\"name\":\"\\xC3(\"}");
  EXPECT_EQ(log[1]["idempotencyKey"], "K\\xFE");
  EXPECT_EQ(log[2]["headers"]["X-Odd"], "\\xE2\\x82");
  EXPECT_EQ(control("/refused").size(), 1u);
  EXPECT_EQ(control("/state")["devices"].size(), 0u);
}

TEST_F(ServiceSimTest, DelayedRepliesDoNotHoldUpOtherRequests) {
  control("/faults/delay", {{"path", "/api/v1/locations"}, {"delayMs", 20000}});
  std::vector<std::thread> held;
  for (int i = 0; i < 24; ++i) {
    held.emplace_back([this] { send("GET", apiHost(), "/api/v1/locations"); });
  }
  // Wait until every held request has arrived, so none of them is still queued behind.
  for (int tries = 0; control("/requests").size() < 24 && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send("GET", apiHost(), "/api/v1/identity").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Stopping releases the held replies at once.
  sim_->stop();
  for (std::thread& t : held) t.join();
}

TEST_F(ServiceSimTest, FaultCountsMeanTheSameEverywhere) {
  struct Row {
    const char* name;
    json count;   // null: the default of the fault
    int faulted;  // of five requests
  } rows[] = {{"default is one", nullptr, 1},
              {"zero is none", 0, 0},
              {"two", 2, 2},
              {"minus one until cleared", -1, 5}};
  for (const Row& row : rows) {
    control("/faults/clear", json::object());
    json fault = {{"path", "/api/v1/identity"}, {"status", 503}};
    if (!row.count.is_null()) fault["count"] = row.count;
    control("/faults/status", fault);
    int faulted = 0;
    for (int i = 0; i < 5; ++i) faulted += send("GET", apiHost(), "/api/v1/identity").status == 503;
    EXPECT_EQ(faulted, row.faulted) << row.name;
  }
  control("/faults/clear", json::object());
  signIn();
  const std::string device = registerDevice();
  control("/settings", {{"operationSeconds", 0}});
  control("/faults/operations", {{"outcome", "fail"}, {"count", 0}});
  const json op = connect(device, "eu", "K1").data();
  EXPECT_EQ(api("GET", "/api/v1/operations/" + op["id"].get<std::string>()).data()["status"],
            "SUCCEEDED");
  EXPECT_EQ(controlRaw("POST", "/faults/status", json{{"path", "/"}, {"count", -2}}.dump()).status,
            400);
}

TEST_F(ServiceSimTest, ControlPostsWithoutBodyAreAcceptedAndResetStartsTheLogAfresh) {
  send("GET", apiHost(), "/api/v1/identity");
  send("GET", apiHost(), "/api/v1/identity");
  for (const char* path : {"/reset", "/faults/clear"}) {
    const HttpReply reply = controlRaw("POST", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.data(), json::object()) << path;
  }
  EXPECT_EQ(controlRaw("POST", "/nowhere").status, 404);
  send("GET", apiHost(), "/api/v1/identity");
  const json log = control("/requests");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["seq"], 1);
}

}  // namespace
}  // namespace vz::sim
