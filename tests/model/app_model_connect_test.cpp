// Connecting: the action's guards, the operation's requests and the order in which the attempt
// reaches the secret store, and the submission of a recorded attempt.
#include <gtest/gtest.h>

#include "app/model/uuid.h"
#include "tests/model/flow_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::kConn1;
using test::kConn2;
using test::kDevice;
using test::kOp1;
using test::kOp2;
using test::kOp3;
using test::operationJSON;
using test::Sent;
using Phase = AppModel::Phase;
using Replies = std::vector<std::pair<int, std::string>>;

// Exercises connect and submitAttempt on the app model against scripted routes, and checks the
// request order, the idempotency keys and bodies, and the attempt stored at each request.
// attemptsAtRequests holds, for each sent request, the attempt that was stored when it went out,
// which shows that each step is recorded before the request that depends on it. Tests that let a
// connect finish without a scripted renew call holdMonitor, so the monitor waits in its first
// health call. Table tests build a fresh model per row.
const std::string kOps = "GET /api/v1/operations/";
const std::string kConns = "/api/v1/vpn/connections";
// The exact body of a connect for device kDevice at "eu", compared with the sent body.
const std::string kConnectEU =
    std::string(R"({"deviceId":")") + kDevice + R"(","locationId":"eu"})";

class AppModelConnectTest : public test::FlowTest {
 protected:
  // The connect request answered with operation O1 for connection C1 at `location`.
  void routeConnect(const std::string& location = "eu") {
    // Connect answered 202 with pending O1 naming C1; the poll of O1 succeeds; the fetch of C1
    // shows it leased at the given location.
    route("POST " + kConns, 202, operationJSON(kOp1, "PENDING", kConn1));
    route(kOps + kOp1, 200, operationJSON(kOp1, "SUCCEEDED", kConn1));
    route("GET " + kConns + "/" + kConn1, 200, leased(kConn1, location));
  }
  // The monitor stays in its first health request.
  void holdMonitor() { tunnel->healthGate = &healthGate; }

  test::Gate healthGate;
};

TEST_F(AppModelConnectTest, AFirstConnectRegistersRecordsEachStepBeforeItsRequestAndStarts) {
  signedIn();
  // With no installation and an empty store, the connect must first register the device.
  model->installation.reset();
  store->setItems({});
  const int writesBefore = store->writeCount();
  route("POST /api/v1/devices", 201,
        R"({"id":")" + std::string(kDevice) + R"(","name":"n","status":"ACTIVE"})");
  routeConnect();
  // The renew answers a 900s lease; leaseExpiresAt is checked against now + 900s.
  route("POST " + kConns + "/" + kConn1 + "/renew", 200, leased(kConn1, "eu", 900s));
  // The reply's third field is what ends up in model->received (10, checked at the end).
  tunnel->healthReplies = {TunnelHealth{false, executor.wallNow(), 10, 20}};

  model->connect();
  // Phase and busy are set synchronously by connect.
  EXPECT_EQ(*model->phase, Phase::connecting);
  EXPECT_TRUE(*model->busy);
  executor.runUntilIdle();

  ASSERT_TRUE(model->installation && model->installation->attempt);
  const Attempt recorded = *model->installation->attempt;
  EXPECT_EQ(recorded.kind, "connect");
  EXPECT_TRUE(UUID::isCanonical(recorded.key));
  // The registration is encoded again from the stored record, for comparison with the body that
  // was sent.
  const std::string registration =
      bodyText(JSON::makeEncoder().encodeBytes(model->installation->registration));
  EXPECT_EQ(sent(),
            (std::vector<Sent>{
                {"POST /api/v1/devices", model->installation->registrationKey, registration},
                {"POST " + kConns, recorded.key, kConnectEU},
                {kOps + kOp1, std::nullopt, ""},
                {"GET " + kConns + "/" + kConn1, std::nullopt, ""},
                {"POST " + kConns + "/" + kConn1 + "/renew", std::nullopt, ""},
            }));
  // fresh is the attempt stored before the POST, with only key and location; answered adds C1 and
  // O1 from the 202 reply and is stored before the poll.
  const Attempt fresh{"connect", recorded.key, "eu"};
  Attempt answered = fresh;
  answered.connectionID = kConn1;
  answered.operationID = kOp1;
  // The first entry is nullopt: no attempt is stored yet when the device is registered.
  EXPECT_EQ(attemptsAtRequests, (std::vector<std::optional<Attempt>>{std::nullopt, fresh, answered,
                                                                     answered, answered}));
  // New record, device id, new attempt, operation id, final connection id.
  EXPECT_EQ(store->writeCount() - writesBefore, 5);
  EXPECT_EQ(tunnel->calls,
            (std::vector<std::string>{"prepare", "start " + std::string(kConn1), "health"}));
  EXPECT_EQ(*model->phase, Phase::connected);
  EXPECT_EQ(model->connection->leaseExpiresAt, executor.wallNow() + 900s);
  EXPECT_EQ(model->recoveryCount, 0);
  EXPECT_EQ(model->startedAt, executor.wallNow());
  EXPECT_FALSE(*model->busy);
  EXPECT_EQ(*model->received, 10u);
}

// Each row breaks one guard; connect then returns silently, with no phase change, no error, no
// tunnel call and busy unchanged.
TEST_F(AppModelConnectTest, ConnectRefusesSilentlyWithoutAUsableChoice) {
  struct Row {
    const char* name;
    std::string locations;
    std::string selected;
    std::optional<bool> accessAllowed;
    bool busy = false;
  };
  const auto eu = [](bool allowed, bool available) {
    return test::locationJSON("eu", allowed, available);
  };
  const std::vector<Row> rows{
      {"busy", "[" + eu(true, true) + "]", "eu", true, true},
      {"not allowed", "[" + eu(false, true) + "]", "eu", true},
      {"not available", "[" + eu(true, false) + "]", "eu", true},
      {"not in the list", "[" + eu(true, true) + "]", "us", true},
      {"access denied", "[" + eu(true, true) + "]", "eu", false},
      {"access unknown", "[" + eu(true, true) + "]", "eu", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeModel();
    signedIn();
    model->locations = JSON::makeDecoder().decode<std::vector<Location>>(row.locations);
    model->selectedLocation = row.selected;
    // An unset accessAllowed leaves access at nullopt, the "access unknown" row.
    model->access = row.accessAllowed ? std::optional(JSON::makeDecoder().decode<Access>(
                                            test::accessJSON(*row.accessAllowed)))
                                      : std::nullopt;
    model->busy = row.busy;
    model->connect();
    executor.runUntilIdle();
    EXPECT_EQ(*model->phase, Phase::disconnected);
    EXPECT_EQ(model->errorKey.get(), std::nullopt);
    EXPECT_TRUE(tunnel->calls.empty());
    EXPECT_EQ(*model->busy, row.busy);
  }
}

TEST_F(AppModelConnectTest, InPreviewConnectShowsConnectedAtOnceEvenWhileBusy) {
  makeModel({"vudedarezor", "--preview"});
  model->busy = true;
  model->connect();
  EXPECT_EQ(*model->phase, Phase::connected);
  // No work is spawned in preview; the phase is simply set.
  EXPECT_FALSE(model->work);
  executor.runUntilIdle();
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(AppModelConnectTest, TheFirstUsableOfTwoLocationsWithTheSameIdIsUsed) {
  signedIn();
  // The first "eu" is unavailable and the second usable, so a connect that succeeds shows the
  // duplicate was searched past the first match.
  model->locations = JSON::makeDecoder().decode<std::vector<Location>>(
      "[" + test::locationJSON("eu", true, false) + "," + test::locationJSON("eu", true, true) +
      "]");
  routeDeviceActive();
  routeConnect();
  holdMonitor();
  model->connect();
  executor.runUntilIdle();
  EXPECT_EQ(model->connection->id, kConn1);
}

// The stored attempt for C2 is released, by DELETE and a poll of O2, before a new connect is
// recorded and sent.
TEST_F(AppModelConnectTest, ARecordedAttemptIsReleasedBeforeANewOneIsRecorded) {
  signedIn(Attempt{"connect", "OLD-KEY", "us", std::string(kConn2), std::string(kOp3)});
  routeDeviceActive();
  route("DELETE " + kConns + "/" + kConn2, 202, operationJSON(kOp2, "PENDING", kConn2));
  route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn2));
  routeConnect();
  holdMonitor();
  model->connect();
  executor.runUntilIdle();

  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{
                "GET /api/v1/devices?offset=0&limit=100", "DELETE " + kConns + "/" + kConn2,
                kOps + kOp2, "POST " + kConns, kOps + kOp1, "GET " + kConns + "/" + kConn1}));
  // Index 3 is the POST: the attempt stored then is a new connect whose key, not OLD-KEY, is sent
  // as the Idempotency-Key.
  EXPECT_EQ(attemptsAtRequests[3]->kind, "connect");
  EXPECT_NE(attemptsAtRequests[3]->key, "OLD-KEY");
  EXPECT_EQ(requestHeader(3, "Idempotency-Key"), attemptsAtRequests[3]->key);
  EXPECT_EQ(model->connection->id, kConn1);
}

TEST_F(AppModelConnectTest, AFailedReleaseOfTheOldAttemptRecordsNoNewOne) {
  const Attempt old{"connect", "OLD-KEY", "us", std::string(kConn2), std::string(kOp3)};
  signedIn(old);
  routeDeviceActive();
  // The release answers 503, so no new attempt is recorded and no connect is sent.
  route("DELETE " + kConns + "/" + kConn2, 503, "");
  model->connect();
  executor.runUntilIdle();
  Attempt withKey = *storedAttempt();
  EXPECT_EQ(withKey.key, "OLD-KEY");
  // The old attempt stays with its key, and now with a disconnect key set as well.
  EXPECT_TRUE(withKey.disconnectKey);
  EXPECT_EQ(model->errorKey.get(), "requestFailed");
  EXPECT_EQ(*model->phase, Phase::disconnected);
}

TEST_F(AppModelConnectTest, SubmissionSendsOrResumesTheRecordedAttemptAndChecksTheResult) {
  struct Row {
    const char* name;
    Attempt recorded;
    std::map<std::string, Replies> routes;
    std::vector<Sent> expected;
    std::string failure;
    Attempt after;
  };
  const std::string conn = "GET " + kConns + "/" + kConn1;
  const std::string goodConnection = leased(kConn1, "eu");
  const Attempt answered{"connect", "K", "eu", std::string(kConn1), std::string(kOp1)};
  const Attempt answeredNoConn{"connect", "K", "eu", std::nullopt, std::string(kOp1)};
  std::string lowerCase = goodConnection;
  // Lower-cases the first eight letters of C1's id in the connection body, so the fetched id
  // differs from the recorded one only in case.
  lowerCase.replace(lowerCase.find("C1000000"), 8, "c1000000");
  // Rows: a recorded operation id skips the POST; a missing or non-UUID result id fails
  // invalidResponse with the record unchanged; a case-different or foreign-device fetch fails
  // after C1 is recorded; a switch with no connection goes out as a connect keyed KS; a failed
  // POST keeps the attempt unanswered.
  const std::vector<Row> rows{
      {"answered before: no request, the first one is the poll",
       answeredNoConn,
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn1)}}},
        {conn, {{200, goodConnection}}}},
       {{kOps + kOp1, std::nullopt, ""}, {conn, std::nullopt, ""}},
       "",
       answered},
      {"finished without a connection id",
       answeredNoConn,
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED")}}}},
       {{kOps + kOp1, std::nullopt, ""}},
       "invalidResponse",
       answeredNoConn},
      {"finished with a connection id that is no UUID",
       answeredNoConn,
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", "conn-1")}}}},
       {{kOps + kOp1, std::nullopt, ""}},
       "invalidResponse",
       answeredNoConn},
      {"connection id in another letter case",
       answeredNoConn,
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn1)}}},
        {conn, {{200, lowerCase}}}},
       {{kOps + kOp1, std::nullopt, ""}, {conn, std::nullopt, ""}},
       "invalidResponse",
       answered},
      {"connection of another device",
       answeredNoConn,
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn1)}}},
        {conn,
         {{200, test::connectionJSON(kConn1, "eu", executor.wallNow() + 600s,
                                     "D9999999-0000-4000-8000-000000000009")}}}},
       {{kOps + kOp1, std::nullopt, ""}, {conn, std::nullopt, ""}},
       "invalidConfiguration",
       answered},
      {"a switch without a connection is sent as a connect with its own key",
       Attempt{"switch", "KS", "eu"},
       {{"POST " + kConns, {{202, operationJSON(kOp1, "PENDING")}}},
        {kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn1)}}},
        {conn, {{200, goodConnection}}}},
       {{"POST " + kConns, "KS", kConnectEU},
        {kOps + kOp1, std::nullopt, ""},
        {conn, std::nullopt, ""}},
       "",
       Attempt{"switch", "KS", "eu", std::string(kConn1), std::string(kOp1)}},
      {"a switch answered without an id keeps the connection it moves",
       Attempt{"switch", "KS", "eu", std::string(kConn2)},
       {{"POST " + kConns + "/" + kConn2 + "/switch-location",
         {{202, operationJSON(kOp1, "PENDING")}}},
        {kOps + kOp1, {{200, operationJSON(kOp1, "FAILED", std::nullopt, "NO_CAPACITY")}}}},
       {{"POST " + kConns + "/" + kConn2 + "/switch-location", "KS", R"({"locationId":"eu"})"},
        {kOps + kOp1, std::nullopt, ""}},
       "HTTP 409",
       Attempt{"switch", "KS", "eu", std::string(kConn2), std::string(kOp1)}},
      {"the request fails: the attempt stays unanswered",
       Attempt{"connect", "K", "eu"},
       {{"POST " + kConns, {{500, ""}}}},
       {{"POST " + kConns, "K", kConnectEU}},
       "HTTP 500",
       Attempt{"connect", "K", "eu"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeModel();
    transport->requests.clear();
    signedIn(row.recorded);
    for (const auto& [line, replies] : row.routes) routeReplies(line, replies);
    // run drives the submission to its end; failureOf gives "" on success, or else the failure
    // text.
    const auto submission = run(model->submitAttempt(kDevice));
    EXPECT_EQ(test::failureOf(submission), row.failure);
    EXPECT_EQ(sent(), row.expected);
    EXPECT_EQ(storedAttempt(), row.after);
  }
}

TEST_F(AppModelConnectTest, AConnectReplyWithoutAConnectionIdRecordsNoneUntilTheOperationNamesIt) {
  signedIn(Attempt{"connect", "K", "eu"});
  // The 202 reply names no connection, so only O1 is recorded until the operation's result names
  // C1.
  route("POST " + kConns, 202, operationJSON(kOp1, "PENDING"));
  route(kOps + kOp1, 200, operationJSON(kOp1, "SUCCEEDED", kConn1));
  route("GET " + kConns + "/" + kConn1, 200, leased(kConn1, "eu"));
  EXPECT_EQ(test::failureOf(run(model->submitAttempt(kDevice))), "");
  // Index 1 is the poll, which goes out with O1 recorded and no connection.
  EXPECT_EQ(attemptsAtRequests[1],
            (Attempt{"connect", "K", "eu", std::nullopt, std::string(kOp1)}));
  EXPECT_EQ(storedAttempt()->connectionID, kConn1);
}

// When the tunnel fails to start, the model returns to disconnected with no connection and no
// monitor, but the record keeps C1 leased so that it can be released later.
TEST_F(AppModelConnectTest, ATunnelThatFailsToStartLeavesTheLeasedConnectionRecorded) {
  signedIn();
  routeDeviceActive();
  routeConnect();
  tunnel->errors["start"] = std::make_exception_ptr(ClientError(ClientError::tunnelStartFailed));
  model->connect();
  executor.runUntilIdle();

  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_EQ(model->errorKey.get(), "tunnelStartFailed");
  EXPECT_FALSE(model->connection);
  EXPECT_FALSE(model->monitor);
  EXPECT_EQ(storedAttempt()->connectionID, kConn1);

  // The next connect first releases that connection.
  tunnel->errors.clear();
  transport->requests.clear();
  route("DELETE " + kConns + "/" + kConn1, 202, operationJSON(kOp2, "PENDING", kConn1));
  route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn1));
  holdMonitor();
  model->connect();
  executor.runUntilIdle();
  // Index 0 is the device check; the reconnect then releases C1 before anything else, and the
  // unchanged connect routes lease C1 again.
  EXPECT_EQ(requestLines()[1], "DELETE " + kConns + "/" + kConn1);
  EXPECT_EQ(model->connection->id, kConn1);
}

TEST_F(AppModelConnectTest, ANewAttemptThatCannotBeStoredIsNeverSent) {
  signedIn();
  routeDeviceActive();
  // Writes fail, so the new attempt cannot be recorded: keychainFailure, and the device check is
  // the only request.
  store->setFailures({.read = false, .write = true, .remove = false});
  model->connect();
  executor.runUntilIdle();
  EXPECT_EQ(model->errorKey.get(), "keychainFailure");
  EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /api/v1/devices?offset=0&limit=100"});
}

}  // namespace
}  // namespace vz
