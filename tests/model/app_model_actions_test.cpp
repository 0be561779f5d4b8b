// Switch location, disconnect, sign-out, quit, the account pages and forgetting the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "core/environment.h"
#include "tests/model/flow_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::kAccount;
using test::kConn1;
using test::kConn2;
using test::kOp1;
using test::kOp2;
using test::operationJSON;
using test::Sent;
using Phase = AppModel::Phase;

// Drives the app model's user actions against scripted service routes, a fake tunnel, a fake
// secret store and a page opener, then checks what each action leaves behind: phase, error key,
// recorded attempt, requests sent and tunnel calls. Most tests start from connected(). It signs in
// with a finished connect attempt for C1, starts the monitor and then clears the logs, so later
// assertions see only what the action under test did. route() gives a request line a fixed reply,
// while dynamicRoutes run a lambda per request so a test can model service state such as which
// connections are leased.
const std::string kConns = "/api/v1/vpn/connections";
// Ends with a slash so that appending an operation id gives the full poll line used as a route
// key, for example kOps + kOp2.
const std::string kOps = "GET /api/v1/operations/";
const std::string kSessions = "/api/v1/me/auth-sessions";

// Wraps a ClientError case in the exception_ptr form that the fake tunnel's and auth's error maps
// hold, keyed by call name.
std::exception_ptr failure(ClientError::Case c) { return std::make_exception_ptr(ClientError(c)); }

class AppModelActionsTest : public test::FlowTest {
 protected:
  // Signed in and connected through C1 at "eu", recorded as a finished connect; the monitor
  // waits in its first health request.
  void connected() {
    // The attempt already carries C1 and O1, so the stored record matches a connect whose
    // operation has finished.
    signedIn(Attempt{"connect", "K", "eu", std::string(kConn1), std::string(kOp1)});
    model->connection = leasedConnection(kConn1, "eu");
    tunnel->active = true;
    // With the gate set, the monitor's first health call waits, so the monitor stays running and
    // tests can check whether an action cancelled it.
    tunnel->healthGate = &healthGate;
    model->phase = Phase::connected;
    model->startMonitor();
    // Lets the monitor reach the gate before the logs are cleared, so its start leaves nothing in
    // them.
    executor.runUntilIdle();
    tunnel->calls.clear();
    transport->requests.clear();
    // After this, attemptsAtRequests[0] is the attempt stored when the action under test sent its
    // first request.
    attemptsAtRequests.clear();
  }

  // The release of C1 succeeds.
  void routeRelease() {
    // A release is a DELETE answered 202 with pending O2, followed by a poll of O2 that reports
    // success; a disconnect needs both to finish.
    route("DELETE " + kConns + "/" + kConn1, 202, operationJSON(kOp2, "PENDING", kConn1));
    route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn1));
  }

  // In the default list S2 is the current session, so a sign-out should revoke only S2, and only
  // its DELETE is routed.
  void routeSessions(
      const std::string& list = R"([{"id":"S1","current":false},{"id":"S2","current":true}])") {
    route("GET " + kSessions, 200, list);
    route("DELETE " + kSessions + "/S2", 204, "");
  }

  // True while the account's item is still in the secret store under kAccount.
  bool itemKept() const { return store->items().count(kAccount) == 1; }

  test::Gate healthGate;
};

// Each row breaks one precondition of switchLocation; every row must keep the phase, the monitor,
// the tunnel and the service untouched.
TEST_F(AppModelActionsTest, ASwitchThatCannotRunChangesNothing) {
  struct Row {
    const char* name;
    std::string selected;
    std::string locations;
    bool busy = false;
    // Only the "no connection" row sets this false, which resets model->connection after
    // connected().
    bool withConnection = true;
  };
  // locationJSON's flags are allowed then available, as the "not allowed" and "unavailable" rows
  // show; here both locations pass both checks.
  const std::string both =
      test::listJSON({test::locationJSON("eu", true, true), test::locationJSON("us", true, true)});
  const std::vector<Row> rows{
      {"no connection", "us", both, false, false},
      {"already there", "eu", both},
      {"busy", "us", both, true},
      {"not in the list", "asia", both},
      {"unavailable", "us", test::listJSON({test::locationJSON("us", true, false)})},
      {"not allowed", "us", test::listJSON({test::locationJSON("us", false, true)})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh model per row keeps one row's busy flag and locations from reaching the next.
    makeModel();
    connected();
    if (!row.withConnection) model->connection.reset();
    model->locations = JSON::makeDecoder().decode<std::vector<Location>>(row.locations);
    model->selectedLocation = row.selected;
    model->busy = row.busy;
    model->switchLocation();
    // Runs any work the switch might have spawned, so the empty logs below prove that none ran.
    executor.runUntilIdle();
    EXPECT_EQ(*model->phase, Phase::connected);
    EXPECT_FALSE(model->monitor.isCancelled());
    EXPECT_TRUE(tunnel->calls.empty());
    EXPECT_TRUE(transport->requests.empty());
  }
}

TEST_F(AppModelActionsTest, ASwitchIsRecordedBeforeItsRequestAndRestartsTheMonitor) {
  connected();
  // Set to 2 to show that a switch keeps the recovery count (checked below).
  model->recoveryCount = 2;
  // Keeping the old handle lets the test check that it was cancelled and that a different monitor
  // replaced it.
  const auto oldMonitor = model->monitor;
  model->selectedLocation = std::string("us");
  // The switch reply already names C2; the poll then succeeds and the fetch of C2 shows it leased
  // at "us".
  route("POST " + kConns + "/" + kConn1 + "/switch-location", 202,
        operationJSON(kOp2, "PENDING", kConn2));
  route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn2));
  route("GET " + kConns + "/" + kConn2, 200, leased(kConn2, "us"));
  model->switchLocation();
  // The phase change and the cancellation happen inside switchLocation itself, before the executor
  // runs anything.
  EXPECT_EQ(*model->phase, Phase::reconnecting);
  EXPECT_TRUE(oldMonitor.isCancelled());
  executor.runUntilIdle();

  // The attempt stored when the switch POST went out: a switch to "us" moving C1 under a new key,
  // unlike the connect's "K", so it was recorded before its request.
  const auto recorded = attemptsAtRequests.at(0);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, (Attempt{"switch", recorded->key, "us", std::string(kConn1)}));
  EXPECT_NE(recorded->key, "K");
  // Only the switch POST carries the idempotency key and a body; the poll and the fetch carry
  // neither.
  EXPECT_EQ(sent(), (std::vector<Sent>{{"POST " + kConns + "/" + kConn1 + "/switch-location",
                                        recorded->key, R"({"locationId":"us"})"},
                                       {kOps + kOp2, std::nullopt, ""},
                                       {"GET " + kConns + "/" + kConn2, std::nullopt, ""}}));
  // The tunnel blocks traffic, swaps in C2, and then the restarted monitor sends its first health
  // call.
  EXPECT_EQ(tunnel->calls,
            (std::vector<std::string>{"block", "replace " + std::string(kConn2), "health"}));
  EXPECT_EQ(model->connection->id, kConn2);
  EXPECT_EQ(storedAttempt()->connectionID, kConn2);
  // Reset to negative infinity, below any uptime, after the switch.
  EXPECT_EQ(model->lastRenewUptime, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(model->startedAt, executor.wallNow());
  EXPECT_EQ(model->recoveryCount, 2);
  EXPECT_EQ(*model->phase, Phase::reconnecting);
  EXPECT_FALSE(model->monitor == oldMonitor || model->monitor.isDone());
  EXPECT_FALSE(*model->busy);
}

// The switch's reply names the new connection; the operation then fails and the new one is
// gone, so the device still holds C1: the disconnect deletes C1.
TEST_F(AppModelActionsTest, AFailedSwitchLeavesTheOldConnectionToRelease) {
  connected();
  model->selectedLocation = std::string("us");
  route("POST " + kConns + "/" + kConn1 + "/switch-location", 202,
        operationJSON(kOp1, "PENDING", kConn2));
  // The operation fails with NO_CAPACITY and names no connection, so the record falls back to C1,
  // which the device still holds.
  route(kOps + kOp1, 200, operationJSON(kOp1, "FAILED", std::nullopt, "NO_CAPACITY"));
  model->switchLocation();
  executor.runUntilIdle();
  ASSERT_TRUE(storedAttempt());
  EXPECT_EQ(storedAttempt()->connectionID, kConn1);

  // Without the gate, later health calls return at once instead of waiting.
  tunnel->healthGate = nullptr;
  routeRelease();
  model->disconnect();
  executor.runUntilIdle();
  const auto lines = requestLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "DELETE " + kConns + "/" + kConn1), lines.end());
  // Once C1's release succeeds, the record is removed.
  EXPECT_FALSE(storedAttempt());
}

// The monitor's recovery has released C1, whose lease ended, and leased C2, whose operation is
// still pending, when the user switches. The switch used to record its own attempt over the
// recovery's: C2 stayed leased and recorded nowhere.
TEST_F(AppModelActionsTest, ASwitchDuringARecoveryLeavesNoLeasedConnectionUnrecorded) {
  const std::string kOp3 = test::kOp3;
  const std::string kOp4 = "04000000-0000-4000-8000-000000000004";
  signedIn(Attempt{"connect", "K", "eu", std::string(kConn1), std::string(kOp1)});
  // A lease of 0s is already over when the monitor starts, which sends it into recovery.
  model->connection = leasedConnection(kConn1, "eu", 0s);
  tunnel->active = true;
  tunnel->healthReplies = {TunnelHealth{true, std::nullopt, 0, 0}};

  // A scripted service that leases C2 on the connect and frees a connection once its deletion
  // has succeeded; C1 is gone once released.
  std::set<std::string> leased{kConn1};
  const std::string gone = test::problemJSON("CONNECTION_NOT_FOUND", "r");
  // DELETE answers 202 with pending op while the id is leased and 404 CONNECTION_NOT_FOUND once it
  // is freed; only the poll of op frees the id, so a release counts only once its operation is
  // polled.
  auto deletion = [&](const std::string& id, const std::string& op) {
    dynamicRoutes["DELETE " + kConns + "/" + id] = [&leased, id, op, gone] {
      return leased.count(id) != 0
                 ? std::pair<int, std::string>{202, operationJSON(op, "PENDING", id)}
                 : std::pair<int, std::string>{404, gone};
    };
    dynamicRoutes[kOps + op] = [&leased, id, op] {
      leased.erase(id);
      return std::pair<int, std::string>{200, operationJSON(op, "SUCCEEDED", id)};
    };
  };
  deletion(kConn1, kOp2);
  deletion(kConn2, kOp4);
  // The recovery's connect leases C2 under O3, and O3's poll below stays pending, so that connect
  // never completes.
  dynamicRoutes["POST " + kConns] = [&leased, kOp3] {
    leased.insert(kConn2);
    return std::pair<int, std::string>{202, operationJSON(kOp3, "PENDING", kConn2)};
  };
  route(kOps + kOp3, 200, operationJSON(kOp3, "PENDING", kConn2));
  // C1 is gone, so its switch is answered 404 and fails.
  route("POST " + kConns + "/" + kConn1 + "/switch-location", 404, gone);

  model->startMonitor();
  executor.runUntilIdle();
  // After recovery, C1 is freed, C2 is leased, and the record names the recovery's O3.
  ASSERT_EQ(leased, std::set<std::string>{kConn2});
  ASSERT_EQ(storedAttempt()->operationID, kOp3);

  model->selectedLocation = std::string("us");
  model->switchLocation();
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::blocked);  // the switch of the ended C1 failed
  const auto recorded = storedAttempt();
  // Passes only if C2 was freed or the stored attempt still names C2.
  EXPECT_TRUE(leased.count(kConn2) == 0 || (recorded && recorded->connectionID == kConn2))
      << "C2 is leased and not recorded";

  // The disconnect must release everything still leased and clear the record.
  model->disconnect();
  executor.runUntilIdle();
  EXPECT_TRUE(leased.empty());
  EXPECT_EQ(storedAttempt(), std::nullopt);
}

TEST_F(AppModelActionsTest, DisconnectWhileConnectingAbandonsTheConnectAndReleasesItsConnection) {
  signedIn();
  routeDeviceActive();
  // The scripted service leases C1 on the connect and frees it once its deletion succeeded.
  bool leased = false;
  dynamicRoutes["POST " + kConns] = [&leased]() -> std::pair<int, std::string> {
    leased = true;
    return {202, operationJSON(kOp1, "PENDING", kConn1)};
  };
  // O1 stays pending, so the connect is still running when the disconnect arrives.
  route(kOps + kOp1, 200, operationJSON(kOp1, "PENDING", kConn1));
  route("DELETE " + kConns + "/" + kConn1, 202, operationJSON(kOp2, "PENDING", kConn1));
  dynamicRoutes[kOps + kOp2] = [&leased]() -> std::pair<int, std::string> {
    leased = false;
    return {200, operationJSON(kOp2, "SUCCEEDED", kConn1)};
  };
  model->connect();
  executor.runUntilIdle();
  ASSERT_TRUE(leased);
  // Copies of the connect's work and the keep-alive handle, compared with what the disconnect
  // leaves.
  const auto connectTask = model->work;
  const auto keepAliveBefore = model->sessionKeepAlive;

  model->disconnect();
  executor.runUntilIdle();
  // The connect's operation would now succeed: its late result must fall away.
  route(kOps + kOp1, 200, operationJSON(kOp1, "SUCCEEDED", kConn1));
  route("GET " + kConns + "/" + kConn1, 200, this->leased(kConn1, "eu"));
  // Advancing 30s gives any timed poll of O1 the chance to run with its new replies; the count
  // below shows that C1 was never fetched.
  executor.advance(30s);

  EXPECT_TRUE(connectTask.isDone());
  EXPECT_FALSE(leased);
  EXPECT_EQ(storedAttempt(), std::nullopt);
  // The connect got as far as prepare and the disconnect stopped the tunnel; start never ran.
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"prepare", "stop"}));
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_FALSE(model->connection);
  EXPECT_FALSE(*model->busy);
  // The disconnect leaves a new keep-alive running in place of the old one.
  EXPECT_FALSE(model->sessionKeepAlive == keepAliveBefore);
  EXPECT_FALSE(model->sessionKeepAlive.isDone());
  const auto lines = requestLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET " + kConns + "/" + kConn1), 0);
}

// A stop failure leaves the phase blocked, keeps the connection and the record and sends nothing;
// a release failure still ends disconnected but keeps the record and reports requestFailed.
TEST_F(AppModelActionsTest, DisconnectStopsTheTunnelThenReleases) {
  struct Row {
    const char* name;
    bool stopFails;
    bool releaseFails;
    Phase phase;
    std::optional<std::string> key;
  };
  for (const Row& row : {Row{"both succeed", false, false, Phase::disconnected, std::nullopt},
                         Row{"stop fails", true, false, Phase::blocked, "tunnelUnavailable"},
                         Row{"release fails", false, true, Phase::disconnected, "requestFailed"}}) {
    SCOPED_TRACE(row.name);
    makeModel();
    connected();
    routeRelease();
    // Makes the DELETE answer 500, so the release fails.
    if (row.releaseFails) route("DELETE " + kConns + "/" + kConn1, 500, "");
    if (row.stopFails) tunnel->errors["stop"] = failure(ClientError::tunnelUnavailable);
    model->disconnect();
    executor.runUntilIdle();
    EXPECT_EQ(*model->phase, row.phase);
    EXPECT_EQ(model->errorKey.get(), row.key);
    EXPECT_EQ(model->connection.has_value(), row.stopFails);
    EXPECT_EQ(storedAttempt().has_value(), row.stopFails || row.releaseFails);
    // An empty request log when the stop fails shows that the release is sent only after the
    // tunnel has stopped.
    EXPECT_EQ(requestLines().empty(), row.stopFails);
    EXPECT_FALSE(*model->busy);
    tunnel->errors.clear();
  }
}

// Every row ends signedOut with one error key: tunnelUnavailable outranks cleanupPending when stop
// and release both fail, and keychainFailure from the reset outranks tunnelUnavailable.
TEST_F(AppModelActionsTest, SignOutAlwaysCompletesAndShowsAtMostOneError) {
  struct Row {
    const char* name;
    std::function<void(AppModelActionsTest&)> setUp;
    std::optional<std::string> key;
    // The requests whose line contains the session path, in order.
    std::vector<std::string> sessionRequests;
  };
  // The list, then the revocation of S2, the current session in routeSessions' default list.
  const std::vector<std::string> listAndRevoke{"GET " + kSessions, "DELETE " + kSessions + "/S2"};
  const std::vector<Row> rows{
      {"everything succeeds", [](auto&) {}, std::nullopt, listAndRevoke},
      {"the tunnel does not stop",
       [](auto& t) { t.tunnel->errors["stop"] = failure(ClientError::tunnelUnavailable); },
       "tunnelUnavailable", listAndRevoke},
      {"the release fails", [](auto& t) { t.route("DELETE " + kConns + "/" + kConn1, 503, ""); },
       "cleanupPending", listAndRevoke},
      {"stop and release fail",
       [](auto& t) {
         t.tunnel->errors["stop"] = failure(ClientError::tunnelUnavailable);
         t.route("DELETE " + kConns + "/" + kConn1, 503, "");
       },
       "tunnelUnavailable", listAndRevoke},
      {"the session list fails",
       [](auto& t) { t.route("GET " + kSessions, 500, ""); },
       "cleanupPending",
       {"GET " + kSessions}},
      {"the revocation fails", [](auto& t) { t.route("DELETE " + kSessions + "/S2", 500, ""); },
       "cleanupPending", listAndRevoke},
      {"no session is current",
       [](auto& t) { t.route("GET " + kSessions, 200, R"([{"id":"S1","current":false}])"); },
       std::nullopt,
       {"GET " + kSessions}},
      {"the reset fails after the stop failed",
       [](auto& t) {
         t.tunnel->errors["stop"] = failure(ClientError::tunnelUnavailable);
         t.auth->errors["resetSession"] = failure(ClientError::keychainFailure);
       },
       "keychainFailure", listAndRevoke},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeModel();
    // auth's calls and the opener's log are cleared per row because they are checked with back()
    // and exact equality below.
    auth->calls.clear();
    auth->errors.clear();
    opener->opened.clear();
    // Gives the sign-out an end-session address to open; checked below.
    auth->endSession = URL::parse("https://id.example.test/logout");
    connected();
    model->startSessionKeepAlive();
    const auto keepAlive = model->sessionKeepAlive;
    routeRelease();
    routeSessions();
    row.setUp(*this);
    model->signOut();
    // Set synchronously by signOut, before any work runs.
    EXPECT_EQ(*model->phase, Phase::signingOut);
    executor.runUntilIdle();

    EXPECT_EQ(*model->phase, Phase::signedOut);
    EXPECT_EQ(model->errorKey.get(), row.key);
    auto lines = requestLines();
    // Keeps only the session requests and drops the release's DELETE and poll.
    lines.erase(
        std::remove_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.find(kSessions) == std::string::npos; }),
        lines.end());
    EXPECT_EQ(lines, row.sessionRequests);
    EXPECT_EQ(auth->calls.back(), "resetSession");
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://id.example.test/logout"});
    EXPECT_FALSE(model->customer->has_value() || model->access->has_value() ||
                 model->subscription->has_value() || model->installation || model->accountKey ||
                 model->connection);
    EXPECT_TRUE(model->locations->empty());
    // The lists and account data are cleared, but the chosen location and the secret store item
    // stay.
    EXPECT_EQ(*model->selectedLocation, "eu");
    EXPECT_TRUE(itemKept());
    EXPECT_TRUE(keepAlive.isCancelled());
    EXPECT_TRUE(model->monitor.isCancelled());
    EXPECT_FALSE(*model->busy);
    tunnel->errors.clear();
  }
}

TEST_F(AppModelActionsTest, SignOutWithoutAnEndSessionAddressOpensNothing) {
  connected();
  routeRelease();
  routeSessions();
  model->signOut();
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::signedOut);
  // No end-session address was set in this test, so nothing is opened.
  EXPECT_TRUE(opener->opened.empty());
}

// A disconnect used to cancel the running sign-out and leave the account shown, disconnected.
TEST_F(AppModelActionsTest, ASignOutOrDisconnectWhileASignOutRunsIsIgnored) {
  for (const bool byDisconnect : {false, true}) {
    SCOPED_TRACE(byDisconnect ? "disconnect" : "second sign-out");
    makeModel();
    transport->requests.clear();
    tunnel->calls.clear();
    connected();
    routeRelease();
    routeSessions();
    // With a 1s latency, the first sign-out's requests are still in flight when the second call
    // arrives.
    transport->latency = 1s;
    model->signOut();
    executor.runUntilIdle();
    const auto first = model->work;
    if (byDisconnect) {
      model->disconnect();
    } else {
      model->signOut();
    }
    // The same work handle, not cancelled, shows that the second call was ignored.
    EXPECT_TRUE(model->work == first);
    EXPECT_FALSE(first.isCancelled());
    executor.advance(10s);
    EXPECT_EQ(*model->phase, Phase::signedOut);
    EXPECT_FALSE(model->customer->has_value());
    EXPECT_FALSE(model->sessionKeepAlive && !model->sessionKeepAlive.isDone());
    const auto lines = requestLines();
    // One session list and one tunnel stop show that the sign-out ran only once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "GET " + kSessions), 1);
    EXPECT_EQ(std::count(tunnel->calls.begin(), tunnel->calls.end(), "stop"), 1);
    // Removes the latency and drains the executor before the next row.
    transport->latency = 0s;
    drain();
  }
}

TEST_F(AppModelActionsTest, QuitWithARememberedLoginReleasesAndStaysSignedIn) {
  struct Row {
    const char* name;
    bool stopFails;
    bool releaseFails;
    std::optional<std::string> key;
  };
  // Unlike sign-out, cleanupPending wins here when stop and release both fail.
  for (const Row& row : {Row{"both succeed", false, false, std::nullopt},
                         Row{"the tunnel does not stop", true, false, "tunnelUnavailable"},
                         Row{"the release fails", false, true, "cleanupPending"},
                         Row{"both fail", true, true, "cleanupPending"}}) {
    SCOPED_TRACE(row.name);
    makeModel();
    auth->calls.clear();
    // With the sign-in remembered, quit releases the connection but keeps the account and the
    // saved sign-in.
    auth->remembers = true;
    connected();
    model->startSessionKeepAlive();
    routeRelease();
    if (row.releaseFails) route("DELETE " + kConns + "/" + kConn1, 500, "");
    if (row.stopFails) tunnel->errors["stop"] = failure(ClientError::tunnelUnavailable);
    // prepareForQuit yields awaitable work, which is run through spawn; isDone below shows that it
    // finished.
    const auto quit = spawn(executor, model->prepareForQuit());
    executor.runUntilIdle();

    EXPECT_TRUE(quit.isDone());
    // Quit ends in signingOut, not signedOut, while the customer and the installation stay.
    EXPECT_EQ(*model->phase, Phase::signingOut);
    EXPECT_EQ(model->errorKey.get(), row.key);
    // The record stays only when the release fails; with only the stop failing it is gone, so quit
    // still releases after a failed stop, unlike disconnect.
    EXPECT_EQ(storedAttempt().has_value(), row.releaseFails);
    EXPECT_FALSE(model->connection);
    EXPECT_FALSE(*model->busy);
    EXPECT_TRUE(model->customer->has_value());
    EXPECT_TRUE(model->installation.has_value());
    // The saved sign-in stays.
    EXPECT_EQ(std::count(auth->calls.begin(), auth->calls.end(), "resetSession"), 0);
    EXPECT_TRUE(model->sessionKeepAlive.isCancelled() && model->monitor.isCancelled());
    tunnel->errors.clear();
  }
}

TEST_F(AppModelActionsTest, QuitWithoutARememberedLoginSignsOutFully) {
  auth->remembers = false;
  auth->endSession = URL::parse("https://id.example.test/logout");
  // With nothing remembered, quit goes through the full sign-out: the record is cleared,
  // resetSession is the last auth call, and the logout page opens once.
  connected();
  routeRelease();
  routeSessions();
  model->busy = true;  // quit ignores busy
  const auto quit = spawn(executor, model->prepareForQuit());
  executor.runUntilIdle();
  EXPECT_TRUE(quit.isDone());
  EXPECT_EQ(*model->phase, Phase::signedOut);
  EXPECT_FALSE(*model->busy);
  EXPECT_EQ(storedAttempt(), std::nullopt);
  EXPECT_EQ(auth->calls.back(), "resetSession");
  EXPECT_EQ(opener->opened.size(), 1u);
}

TEST_F(AppModelActionsTest, AccountPagesOpenOnlyWithTheTunnelDown) {
  signedIn();
  model->supportID = std::string("req-1");
  tunnel->active = true;
  // While the tunnel is up, the page is refused with disconnectBeforeAccount, and the support id
  // is kept.
  model->openAccountPage(true);
  EXPECT_EQ(model->errorKey.get(), "disconnectBeforeAccount");
  EXPECT_EQ(model->supportID.get(), "req-1");
  EXPECT_TRUE(opener->opened.empty());

  tunnel->active = false;
  model->openAccountPage(true);
  model->openAccountPage(false);
  const std::string site = Environment::websiteURL().absoluteString();
  // true opens the subscription page and false the profile page, both under the website address.
  EXPECT_EQ(opener->opened,
            (std::vector<std::string>{site + "/app/subscription", site + "/app/profile"}));
  // Account pages go only through the opener and never to the service.
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(AppModelActionsTest, ForgetDeviceOnlyForAMissingOrRevokedDeviceWithTheTunnelDown) {
  struct Row {
    const char* name;
    std::optional<std::string> key;
    bool active;
    bool busy;
    bool forgets;
  };
  // Forgetting happens only for DEVICE_REVOKED or deviceUnavailable, with the tunnel down and the
  // model not busy.
  for (const Row& row : {Row{"revoked", "DEVICE_REVOKED", false, false, true},
                         Row{"unavailable", "deviceUnavailable", false, false, true},
                         Row{"another error", "networkError", false, false, false},
                         Row{"no error", std::nullopt, false, false, false},
                         Row{"tunnel up", "DEVICE_REVOKED", true, false, false},
                         Row{"busy", "DEVICE_REVOKED", false, true, false}}) {
    SCOPED_TRACE(row.name);
    makeModel();
    store->setItems({});
    signedIn();
    model->errorKey = row.key;
    tunnel->active = row.active;
    model->busy = row.busy;
    model->forgetDevice();
    executor.runUntilIdle();
    EXPECT_EQ(itemKept(), !row.forgets);
    EXPECT_EQ(model->installation.has_value(), !row.forgets);
    // A forget clears the error key; a refused forget leaves the row's key as it was.
    EXPECT_EQ(model->errorKey.get(), row.forgets ? std::nullopt : row.key);
  }
}

TEST_F(AppModelActionsTest, AForgetThatCannotDeleteTheItemKeepsTheRecord) {
  signedIn();
  model->errorKey = std::string("deviceUnavailable");
  // Only removal fails, so the forget cannot delete the item; it reports keychainFailure and keeps
  // the installation.
  store->setFailures({.read = false, .write = false, .remove = true});
  model->forgetDevice();
  executor.runUntilIdle();
  EXPECT_EQ(model->errorKey.get(), "keychainFailure");
  EXPECT_TRUE(model->installation.has_value());
}

TEST_F(AppModelActionsTest, PreviewActionsTouchNeitherTunnelNorServiceNorKeychain) {
  // The --preview argument puts the model in preview, where actions change only the shown state.
  makeModel({"vudedarezor", "--preview"});
  model->start();
  model->phase = Phase::connected;
  model->disconnect();
  // In preview, disconnect sets the phase at once, without the executor.
  EXPECT_EQ(*model->phase, Phase::disconnected);
  model->selectedLocation = std::string("us");
  model->switchLocation();
  model->openAccountPage(true);
  model->signOut();
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::signedOut);
  EXPECT_FALSE(model->customer->has_value());

  model->start();
  const auto quit = spawn(executor, model->prepareForQuit());
  executor.runUntilIdle();
  EXPECT_TRUE(quit.isDone());
  EXPECT_EQ(*model->phase, Phase::signedOut);
  // Nothing was cleared since makeModel, so these checks cover every action above as well as the
  // quit.
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_EQ(store->writeCount() + store->removeCount(), 0);
  EXPECT_EQ(std::count(auth->calls.begin(), auth->calls.end(), "resetSession"), 0);
}

}  // namespace
}  // namespace vz
