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

// Three requests carry bytes that are not valid UTF-8: one in the path, one in a JSON body and
// idempotency key, and one in a header. The log shows each bad byte as a \xNN escape, while valid
// bytes pass through unchanged, e.g. "\xC3(" keeps its parenthesis.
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
  // Exactly one of the three requests is logged as refused, and the rejected registration created
  // no device.
  EXPECT_EQ(control("/refused").size(), 1u);
  EXPECT_EQ(control("/state")["devices"].size(), 0u);
}

// Twenty-four requests to one path are held for 20 s each. A request to another path must still be
// answered within 10 s, which needs the server to serve it while those 24 replies wait.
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

// Faults are cleared before each row so no count carries over. A count of n gives n 503 replies
// among the five requests, and −1 keeps faulting every one of them.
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
    // A null count leaves the key out, so the fault's default applies.
    if (!row.count.is_null()) fault["count"] = row.count;
    control("/faults/status", fault);
    int faulted = 0;
    // The comparison adds 1 for each 503 reply.
    for (int i = 0; i < 5; ++i) faulted += send("GET", apiHost(), "/api/v1/identity").status == 503;
    EXPECT_EQ(faulted, row.faulted) << row.name;
  }
  control("/faults/clear", json::object());
  signIn();
  const std::string device = registerDevice();
  // With zero-second operations, the connect's operation finishes at once. A fail count of 0 means
  // no operation fails, the same meaning zero has for status faults.
  control("/settings", {{"operationSeconds", 0}});
  control("/faults/operations", {{"outcome", "fail"}, {"count", 0}});
  const json op = connect(device, "eu", "K1").data();
  EXPECT_EQ(api("GET", "/api/v1/operations/" + op["id"].get<std::string>()).data()["status"],
            "SUCCEEDED");
  // A count of −2 is rejected with 400; −1 is the only negative count accepted.
  EXPECT_EQ(controlRaw("POST", "/faults/status", json{{"path", "/"}, {"count", -2}}.dump()).status,
            400);
}

// The two earlier identity requests fill the log before the reset. Afterwards the log holds only
// the later request, and its seq starts again at 1.
TEST_F(ServiceSimTest, ControlPostsWithoutBodyAreAcceptedAndResetStartsTheLogAfresh) {
  send("GET", apiHost(), "/api/v1/identity");
  send("GET", apiHost(), "/api/v1/identity");
  for (const char* path : {"/reset", "/faults/clear"}) {
    // No body is sent here, so these POSTs go without Content-Type or Content-Length.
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

TEST_F(ServiceSimTest, ReplyFaultsShapeStatusHeadersAndBody) {
  // This is the fault-free reply, taken before any fault is set, and it is the expected body for
  // rows whose body is empty.
  const std::string own = send("GET", apiHost(), "/api/v1/identity").body;
  struct Row {
    const char* name;
    json fault;
    long status;
    std::string body;  // empty: the service's own identity reply
    const char* header;
    const char* value;
  } rows[] = {
      {"rate limited with malformed JSON",
       {{"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"body", "{\"code\":"}},
       429,
       "{\"code\":",
       "Retry-After",
       "7"},
      {"HTML gateway page",
       {{"status", 502}, {"body", "<html>Bad gateway</html>"}, {"contentType", "text/html"}},
       502,
       "<html>Bad gateway</html>",
       "Content-Type",
       "text/html"},
      {"bytes given in Base64",
       {{"status", 200}, {"bodyBase64", "/wA="}},
       200,
       "\xFF",
       nullptr,
       nullptr},
      {"own reply with a header",
       {{"headers", {{"Cache-Control", "no-store"}}}},
       200,
       "",
       "Cache-Control",
       "no-store"},
      {"own reply in chunks",
       {{"delivery", "chunked"}, {"chunkBytes", 10}},
       200,
       "",
       "Transfer-Encoding",
       "chunked"},
  };
  // The expected body of rows[2] is two bytes, the second a NUL. A string literal stops at its
  // NUL, so that byte is appended here.
  rows[2].body.push_back('\0');
  for (const Row& row : rows) {
    // The copy gets the row's path added. Each fault is expected to shape only the next reply, as
    // the last line of this test checks.
    json fault = row.fault;
    fault["path"] = "/api/v1/identity";
    control("/faults/reply", fault);
    const HttpReply reply = send("GET", apiHost(), "/api/v1/identity");
    EXPECT_EQ(reply.status, row.status) << row.name;
    EXPECT_EQ(reply.body, row.body.empty() ? own : row.body) << row.name;
    if (row.header != nullptr) {
      ASSERT_TRUE(reply.headers.count(row.header)) << row.name;
      // `rfind(value, 0) == 0` is a prefix test, so a header such as "text/html; charset=..."
      // still matches.
      EXPECT_EQ(reply.headers.at(row.header).rfind(row.value, 0), 0u) << row.name;
    }
  }
  // A reply of more than 2,000,000 bytes: the service's own JSON, then spaces.
  control("/faults/reply", {{"path", "/api/v1/identity"}, {"padTo", 2'000'001}});
  const HttpReply large = send("GET", apiHost(), "/api/v1/identity");
  EXPECT_EQ(large.body.size(), 2'000'001u);
  // JSON parsing ignores the trailing spaces, so the padded body parses to the same value as the
  // fault-free one.
  EXPECT_EQ(json::parse(large.body), json::parse(own));
  // The padding applied to one reply only.
  EXPECT_EQ(send("GET", apiHost(), "/api/v1/identity").body, own);
}

TEST_F(ServiceSimTest, ReplyFaultsBreakTheBodyOnTheWay) {
  const size_t whole = send("GET", apiHost(), "/api/v1/identity").body.size();
  control("/faults/reply", {{"path", "/api/v1/identity"},
                            {"delivery", "trickle"},
                            {"chunkBytes", 4},
                            {"intervalMs", 1000}});
  // Trickling 4 bytes per 1000 ms under a 3000 ms timeout delivers about four chunks, at most 16
  // bytes. `whole` exceeds 100, so the timeout proves the body was stopped by time and not
  // completed.
  const HttpReply slow = sendUnchecked("GET", apiHost(), "/api/v1/identity", 3000);
  EXPECT_EQ(slow.curlCode, CURLE_OPERATION_TIMEDOUT);
  // The status line arrived before the body began to trickle, so the status is 200 despite the
  // timeout.
  EXPECT_EQ(slow.status, 200);
  EXPECT_LE(slow.body.size(), 16u);
  EXPECT_GT(whole, 100u);

  control("/faults/reply",
          {{"path", "/api/v1/identity"}, {"delivery", "cut"}, {"cutAfterBytes", 10}});
  const HttpReply cut = sendUnchecked("GET", apiHost(), "/api/v1/identity");
  // The connection closes after 10 body bytes, fewer than the reply announced, and curl reports
  // this as a partial transfer.
  EXPECT_EQ(cut.curlCode, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 10u);
}

TEST_F(ServiceSimTest, StatusFaultSkipsTheRequestWhileAReplacedBodyDoesNot) {
  signIn();
  // A status fault answers without running the request, so no device exists afterwards. The body
  // fault below has no method filter, yet the request still runs.
  control("/faults/reply", {{"path", "/api/v1/devices"}, {"method", "POST"}, {"status", 503}});
  EXPECT_EQ(api("POST", "/api/v1/devices", registrationBody().dump(), "K1").status, 503);
  EXPECT_EQ(control("/state")["devices"].size(), 0u);
  // The reply is lost, the registration made: as when a connection drops after the request.
  control("/faults/reply", {{"path", "/api/v1/devices"}, {"body", "garbage"}});
  // Key K1 is reused; the first attempt made no registration, so this one creates the device.
  EXPECT_EQ(api("POST", "/api/v1/devices", registrationBody().dump(), "K1").body, "garbage");
  EXPECT_EQ(control("/state")["devices"].size(), 1u);
}

TEST_F(ServiceSimTest, RecordAlterationsChangeOneReplyAndNotTheState) {
  signIn();
  const std::string device = registerDevice();
  const std::string id = connectReady(device, "K1");
  const std::string path = "/api/v1/vpn/connections/" + id;
  // `operations[0]` is the connect's operation, the only one so far.
  std::string opPath =
      "/api/v1/operations/" + control("/state")["operations"][0]["id"].get<std::string>();
  struct Row {
    const char* name;
    std::string path;
    json fault;
    std::string pointer;
    json expected;  // null: removed
  } rows[] = {
      {"id in upper case",
       path,
       {{"upperCase", {"/id"}}},
       "/id",
       [&] {
         std::string upper = id;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return json(upper);
       }()},
      {"id not a UUID", path, {{"set", {{"/id", "conn-1"}}}}, "/id", "conn-1"},
      {"another device", path, {{"set", {{"/deviceId", "d-other"}}}}, "/deviceId", "d-other"},
      {"invalid MTU",
       path,
       {{"set", {{"/configuration/mtu", 100000}}}},
       "/configuration/mtu",
       100000},
      {"no DNS servers",
       path,
       {{"remove", {"/configuration/dnsServers"}}},
       "/configuration/dnsServers",
       nullptr},
      {"operation without connection",
       opPath,
       {{"remove", {"/connectionId"}}},
       "/connectionId",
       nullptr},
      {"unknown status", opPath, {{"set", {{"/status", "PAUSED"}}}}, "/status", "PAUSED"},
  };
  // Each row reads the record, sets the alteration, reads the altered reply, then reads once more.
  // The last read must equal the first, which shows the state was left unchanged.
  for (const Row& row : rows) {
    const json before = api("GET", row.path).data();
    json fault = row.fault;
    fault["path"] = row.path;
    control("/faults/reply", fault);
    const json altered = api("GET", row.path).data();
    // A JSON pointer reaches nested fields such as `/configuration/mtu`, and `contains` with it
    // checks removal.
    const json::json_pointer pointer(row.pointer);
    if (row.expected.is_null()) {
      EXPECT_FALSE(altered.contains(pointer)) << row.name;
    } else {
      EXPECT_EQ(altered[pointer], row.expected) << row.name;
    }
    EXPECT_EQ(api("GET", row.path).data(), before) << row.name;
  }

  // FAILED without its error code.
  control("/faults/operations", {{"outcome", "fail"}, {"count", 1}});
  // The release operation fails through the operations fault. A reply fault on that operation's
  // path then strips `errorCode`.
  const json release = api("DELETE", path, "", "K2").data();
  const std::string releasePath = "/api/v1/operations/" + release["id"].get<std::string>();
  control("/faults/reply", {{"path", releasePath}, {"remove", {"/errorCode"}}});
  const json failed = api("GET", releasePath).data();
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_FALSE(failed.contains("errorCode"));
}

// In "drop" mode a failed connection is removed (404 on both GET and DELETE). In "keep" mode it
// remains FAILED (200, and a DELETE gives 202). In both modes it is not live, so the next connect
// succeeds under the one-connection limit.
TEST_F(ServiceSimTest, FailedConnectKeepsOrDropsItsConnectionAsSet) {
  signIn();
  const std::string device = registerDevice();
  control("/settings", {{"operationSeconds", 0}});
  // One connection at a time, so a failed one that still counted would block the next.
  control("/accounts/update",
          {{"email", "active@example.test"}, {"access", {{"maxConcurrentDeviceConnections", 1}}}});
  struct Row {
    const char* mode;
    long getStatus, deleteStatus;
  } rows[] = {{"drop", 404, 404}, {"keep", 200, 202}};
  // `n` rises per row, so keys run K1, D1, N1, R1 and then K2 and so on, and no key repeats across
  // rows.
  int n = 0;
  // Appended: g++ 12 at -O3 mistakes `"K" + std::string&&` for an overflow.
  const auto key = [&n](const char* prefix) {
    return std::string(prefix).append(std::to_string(n));
  };
  for (const Row& row : rows) {
    ++n;
    control("/settings", {{"failedConnections", row.mode}});
    control("/faults/operations",
            {{"outcome", "fail"}, {"count", 1}, {"errorCode", "NO_CAPACITY"}});
    const json op = connect(device, "eu", key("K")).data();
    const std::string id = op["connectionId"];
    const json failed = api("GET", "/api/v1/operations/" + op["id"].get<std::string>()).data();
    EXPECT_EQ(failed["status"], "FAILED") << row.mode;
    EXPECT_EQ(failed["errorCode"], "NO_CAPACITY") << row.mode;
    // The failed operation names its connection only in "keep" mode.
    EXPECT_EQ(failed.contains("connectionId"), row.getStatus == 200) << row.mode;
    const HttpReply got = api("GET", "/api/v1/vpn/connections/" + id);
    EXPECT_EQ(got.status, row.getStatus) << row.mode;
    if (row.getStatus == 200) {
      EXPECT_EQ(got.data()["status"], "FAILED");
    }
    const HttpReply released = api("DELETE", "/api/v1/vpn/connections/" + id, "", key("D"));
    EXPECT_EQ(released.status, row.deleteStatus) << row.mode;
    // A failed connection is not live: the device may connect again at once.
    const json next = connect(device, "eu", key("N")).data();
    EXPECT_EQ(api("GET", "/api/v1/operations/" + next["id"].get<std::string>()).data()["status"],
              "SUCCEEDED")
        << row.mode;
    const json done =
        api("DELETE", "/api/v1/vpn/connections/" + next["connectionId"].get<std::string>(), "",
            key("R"))
            .data();
    EXPECT_EQ(api("GET", "/api/v1/operations/" + done["id"].get<std::string>()).data()["status"],
              "SUCCEEDED")
        << row.mode;
  }
  // Any mode other than "drop" or "keep" is rejected with 400.
  EXPECT_EQ(controlRaw("POST", "/settings", R"({"failedConnections":"maybe"})").status, 400);
}

TEST_F(ServiceSimTest, LeasesExpireOnRequestAndExpiredConnectionsCanBePurged) {
  signIn();
  const std::string device = registerDevice();
  const std::string id = connectReady(device, "K1");
  const std::string path = "/api/v1/vpn/connections/" + id;
  // Expiry is forced through control rather than waited for. Renewing then gives LEASE_EXPIRED, a
  // purge counts the one connection, and afterwards the connection is gone (404). An unknown id
  // gives 400.
  control("/connections/" + id + "/expire", json::object());
  EXPECT_EQ(api("GET", path).data()["status"], "EXPIRED");
  EXPECT_EQ(api("POST", path + "/renew").data()["code"], "LEASE_EXPIRED");
  EXPECT_EQ(control("/connections/purge-expired", json::object())["purged"], 1);
  EXPECT_EQ(api("GET", path).status, 404);
  EXPECT_EQ(api("DELETE", path, "", "K2").status, 404);
  EXPECT_EQ(controlRaw("POST", "/connections/nothing/expire").status, 400);

  // The clock also goes back; a lease ends when the service's clock passes it.
  const std::string now = control("/clock", json::object())["now"];
  EXPECT_LT(control("/clock", {{"advanceSeconds", -3600}})["now"].get<std::string>(), now);
  const std::string next = connectReady(device, "K3");
  // The connection is made an hour in the past, then the clock moves 4201 s forward. Its lease is
  // expected to end within that span.
  control("/clock", {{"advanceSeconds", 3600 + 601}});
  // Signing in again after the clock jump keeps the check independent of how long the earlier
  // access token lives.
  signIn();
  EXPECT_EQ(api("GET", "/api/v1/vpn/connections/" + next).data()["status"], "EXPIRED");
}

}  // namespace
}  // namespace vz::sim
