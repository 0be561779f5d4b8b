// The connection monitor on virtual time: the handshake and start-up thresholds, lease renewal,
// the pauses, recovery and its limit, and the failures that block traffic for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "tests/model/flow_fixture.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::kConn1;
using test::kConn2;
using test::kOp1;
using test::kOp2;
using test::kOp3;
using test::operationJSON;
using Phase = AppModel::Phase;

const std::string kRenew = std::string("POST /api/v1/vpn/connections/") + kConn1 + "/renew";

// Fixture for the monitor tests. Each test starts from a signed-in model whose stored attempt is a
// connect for kConn1 with operation kOp1. The tunnel is marked active, and the request and attempt
// logs are emptied, so later assertions see only what the monitor itself sends.
class AppModelMonitorTest : public test::FlowTest {
 protected:
  // Preparing in the constructor sets up the single-scenario tests. Table tests call makeModel and
  // prepare again for each row.
  AppModelMonitorTest() { prepare(); }

  void prepare() {
    // The logs are cleared after signedIn, so anything recorded while signing in is not counted
    // against the monitor.
    signedIn(Attempt{"connect", "K", "eu", std::string(kConn1), std::string(kOp1)});
    tunnel->active = true;
    transport->requests.clear();
    attemptsAtRequests.clear();
  }

  // Starts the monitor on C1, started `sinceStart` ago, with `lease` left and the last renewal
  // `sinceRenew` seconds of uptime ago, and runs its first pass.
  void watch(milliseconds sinceStart, milliseconds lease = 600'000ms, double sinceRenew = 0) {
    // The connection is built through the decoder, so it holds every field a real reply would. Its
    // lease is then overwritten with the exact value.
    model->connection = JSON::makeDecoder().decode<Connection>(
        test::connectionJSON(kConn1, "eu", executor.wallNow() + lease));
    model->connection->leaseExpiresAt = executor.wallNow() + lease;  // finer than the wire's
    // startedAt is placed `sinceStart` in the past on the wall clock. The 30 s and 60 s start-up
    // rules measure from this point.
    model->startedAt = executor.wallNow() - sinceStart;
    // lastRenewUptime counts on the uptime clock, not the wall clock. Passing infinity for
    // sinceRenew makes it minus infinity, so the 300 s renewal rule fires on the first pass.
    model->lastRenewUptime = model->uptimeSeconds() - sinceRenew;
    // The phase is set to connecting before the start, so each row's expected phase shows what the
    // first pass changed.
    model->phase = Phase::connecting;
    model->startMonitor();
    // runUntilIdle runs only the first pass. Later polls wait on virtual timers and fire only when
    // executor.advance moves time forward.
    executor.runUntilIdle();
  }

  // Builds a health reply with the blocked flag and counters 111 and 222; the first counter is
  // read back through model->received. The handshake is placed `handshakeAgo` before the current
  // wall time, and nullopt means no handshake at all. A negative value puts the handshake in the
  // future.
  TunnelHealth health(std::optional<milliseconds> handshakeAgo, bool blocked = false) {
    TunnelHealth h{blocked, std::nullopt, 111, 222};
    if (handshakeAgo) h.handshake = executor.wallNow() - *handshakeAgo;
    return h;
  }

  // Answers the renew request with a lease that ends `lease` from now.
  void routeRenewal(std::chrono::seconds lease = 600s) {
    route(kRenew, 200, leased(kConn1, "eu", lease));
  }

  // Counts exact matches such as "block" or "replace <id>". tunnel->calls keeps growing across
  // passes until a test clears it.
  int count(const std::string& call) const {
    return static_cast<int>(std::count(tunnel->calls.begin(), tunnel->calls.end(), call));
  }
};

// Each row rebuilds the model and runs a single pass.
TEST_F(AppModelMonitorTest, OnePassDecidesThePhaseAndTheRenewalAtEachThreshold) {
  struct Row {
    const char* name;
    milliseconds sinceStart;
    std::optional<milliseconds> handshakeAgo;
    milliseconds lease;
    double sinceRenew;
    Phase phase;
    int blocks;
    bool renewed;
    bool ends;
  };
  // Used as sinceRenew, infinity makes lastRenewUptime minus infinity, as if nothing had been
  // renewed since the connect.
  const double never = std::numeric_limits<double>::infinity();
  // The rows test each threshold from both sides. Handshake age: 179.9 s against 180 s. No
  // handshake: 30 s against 30.5 s, and 60 s against 60.5 s. Handshake before the start: 2 s
  // against 2.1 s, with a start 10 s ago. Lease left: 30 s against 30.5 s. The 30.5 s row also
  // sets 299.9 s since the last renewal, so that neither renewal rule fires.
  const std::vector<Row> rows{
      {"handshake 179.9 s old is fresh", 200s, 179'900ms, 600s, 0, Phase::connected, 0, false,
       false},
      {"handshake 180 s old is stale", 200s, 180s, 600s, 0, Phase::blocked, 2, false, true},
      {"handshake 2 s before the start is fresh", 10s, 12s, 600s, 0, Phase::connected, 0, false,
       false},
      {"handshake 2.1 s before the start is not", 10s, 12'100ms, 600s, 0, Phase::connecting, 0,
       false, false},
      {"handshake later than now is fresh", 10s, -5s, 600s, 0, Phase::connected, 0, false, false},
      {"no handshake 30 s after the start", 30s, std::nullopt, 600s, 0, Phase::connecting, 0, false,
       false},
      {"no handshake 30.5 s after the start", 30'500ms, std::nullopt, 600s, 0, Phase::reconnecting,
       0, false, false},
      {"no handshake 60 s after the start", 60s, std::nullopt, 600s, 0, Phase::reconnecting, 0,
       false, false},
      {"no handshake 60.5 s after the start", 60'500ms, std::nullopt, 600s, 0, Phase::blocked, 2,
       false, true},
      {"stale handshake hours after the start", 5h, 181s, 600s, 0, Phase::blocked, 2, false, true},
      {"30 s of lease left", 0s, 0s, 30s, 0, Phase::connected, 0, true, false},
      {"30.5 s of lease left", 0s, 0s, 30'500ms, 299.9, Phase::connected, 0, false, false},
      {"300 s since the last renewal", 0s, 0s, 600s, 300, Phase::connected, 0, true, false},
      {"never renewed since the connect", 0s, 0s, 600s, never, Phase::connected, 0, true, false},
      {"renewal checked also without a fresh handshake", 10s, std::nullopt, 600s, never,
       Phase::connecting, 0, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeModel();
    // The calls are cleared per row, so the block count reflects only this row's pass.
    tunnel->calls.clear();
    prepare();
    tunnel->healthReplies = {health(row.handshakeAgo)};
    // The renewal grants 900 s, unlike the 600 s the connection starts with. This lets the lease
    // check below tell a renewal that was applied from none.
    routeRenewal(900s);
    watch(row.sinceStart, row.lease, row.sinceRenew);

    EXPECT_EQ(*model->phase, row.phase);
    EXPECT_EQ(count("block"), row.blocks);
    EXPECT_EQ(model->errorKey.get(),
              row.ends ? std::optional<std::string>("noHandshake") : std::nullopt);
    EXPECT_EQ(model->monitor.isDone(), row.ends);
    // Any request sent during the pass counts as a renewal, since nothing else is routed here.
    const bool renewed = !transport->requests.empty();
    EXPECT_EQ(renewed, row.renewed);
    if (row.renewed) {
      EXPECT_EQ(requestLines(), std::vector<std::string>{kRenew});
      // The renew POST carries no idempotency key and no body content type.
      EXPECT_EQ(requestHeader(0, "Idempotency-Key"), std::nullopt);
      EXPECT_EQ(requestHeader(0, "Content-Type"), std::nullopt);
      EXPECT_EQ(model->connection->leaseExpiresAt, executor.wallNow() + 900s);
      // A renewal sets lastRenewUptime to the current uptime, which restarts the 300 s count.
      EXPECT_EQ(model->lastRenewUptime, model->uptimeSeconds());
    }
    // None of these replies is blocked, so the received counter is taken from the reply in every
    // row, even in rows that end blocked.
    EXPECT_EQ(*model->received, 111u);
  }
}

// After a healthy pass the next poll comes exactly 2 s later. At 1999 ms there is no poll; at 2000
// ms there is one.
TEST_F(AppModelMonitorTest, PollsEveryTwoSecondsAndFiveAfterAPassingFailure) {
  tunnel->healthReplies = {health(0s)};
  watch(0s);
  tunnel->calls.clear();
  executor.advance(1'999ms);
  EXPECT_EQ(count("health"), 0);
  executor.advance(1ms);
  EXPECT_EQ(count("health"), 1);

  // The next renewal fails with a server error: shown, reconnecting, next poll 5 s later.
  route(kRenew, 500, test::problemJSON("INTERNAL", "req-9"));
  // Minus infinity forces the 300 s rule on the next pass, so that pass renews and meets the 500.
  model->lastRenewUptime = -std::numeric_limits<double>::infinity();
  executor.advance(2s);
  EXPECT_EQ(*model->phase, Phase::reconnecting);
  // The problem body's request id becomes supportID, next to the requestFailed key.
  EXPECT_EQ(model->errorKey.get(), "requestFailed");
  EXPECT_EQ(model->supportID.get(), "req-9");
  tunnel->calls.clear();
  // After a passing failure the interval becomes 5 s. At 4999 ms there is no poll; at 5000 ms
  // there is one. The monitor keeps running.
  executor.advance(4'999ms);
  EXPECT_EQ(count("health"), 0);
  executor.advance(1ms);
  EXPECT_EQ(count("health"), 1);
  EXPECT_FALSE(model->monitor.isDone());
}

// A tunnel service that died fails every health request, a passing failure: the monitor used to
// show reconnecting for ever. Failed polls now count like polls without a fresh handshake.
TEST_F(AppModelMonitorTest, HealthRequestsFailingForMoreThanSixtySecondsBlockTraffic) {
  struct Row {
    const char* name;
    // In that row, polls at 5 to 30 s fail, and the poll at 35 s returns a fresh handshake.
    bool answeredBetween;  // one poll at 35 s is answered
    // The offset from the first failed poll at which the final run of failures begins.
    std::chrono::seconds runStart;
  };
  // A single exception is shared by every failing health call in both rows.
  const auto unavailable = std::make_exception_ptr(ClientError(ClientError::tunnelUnavailable));
  for (const Row& row : {Row{"failing from the first poll", false, 0s},
                         Row{"an answered poll starts the run again", true, 37s}}) {
    SCOPED_TRACE(row.name);
    makeModel();
    tunnel->calls.clear();
    prepare();
    // Errors are keyed by call name, so health throws until its entry is erased.
    tunnel->errors["health"] = unavailable;
    watch(0s);  // the first poll fails now; the next ones every 5 s
    // The wall time of the first failed poll, from which the run's start is measured.
    const Date first = executor.wallNow();
    if (row.answeredBetween) {
      executor.advance(30s);
      tunnel->errors.erase("health");
      // The answered poll at 35 s is healthy. The next poll follows 2 s later, at 37 s, which is
      // why the run starts there.
      tunnel->healthReplies = {health(0s)};
      executor.advance(5s);
      EXPECT_EQ(*model->phase, Phase::connected);
      tunnel->errors["health"] = unavailable;
    }
    // Failing for exactly 60 s: still a passing failure.
    executor.advance(first + row.runStart + 60s - executor.wallNow());
    EXPECT_EQ(*model->phase, Phase::reconnecting);
    // While reconnecting, the failing call's own key is shown. Blocking then replaces it with
    // noHandshake.
    EXPECT_EQ(model->errorKey.get(), "tunnelUnavailable");
    EXPECT_EQ(count("block"), 0);
    EXPECT_FALSE(model->monitor.isDone());

    // One more failing poll passes the 60 s limit (at 65 s, or at 102 s in the second row), and
    // traffic is blocked.
    executor.advance(5s);
    EXPECT_EQ(*model->phase, Phase::blocked);
    EXPECT_EQ(model->errorKey.get(), "noHandshake");
    EXPECT_EQ(count("block"), 2);
    EXPECT_TRUE(model->monitor.isDone());
  }
}

TEST_F(AppModelMonitorTest, ARenewalClearsTheErrorAndAFreshHandshakeDoesNot) {
  tunnel->healthReplies = {health(0s)};
  // An error set before the start survives a healthy pass. A fresh handshake does not clear it.
  model->errorKey = std::string("networkError");
  watch(0s);
  EXPECT_EQ(*model->phase, Phase::connected);
  EXPECT_EQ(model->errorKey.get(), "networkError");

  routeRenewal();
  model->supportID = std::string("req-1");
  // Forces the renewal rule on the next pass.
  model->lastRenewUptime = -std::numeric_limits<double>::infinity();
  executor.advance(2s);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  // A successful renewal clears the error key but leaves supportID as it was.
  EXPECT_EQ(model->supportID.get(), "req-1");
  // The last tunnel call is still the health poll, so the renewal adds no tunnel call.
  EXPECT_EQ(tunnel->calls.back(), "health");  // the tunnel is not told of a renewal
}

TEST_F(AppModelMonitorTest, ARenewalForAnotherConnectionIsAPassingFailure) {
  tunnel->healthReplies = {health(0s)};
  // The reply names kConn2 to a renewal of kConn1. It is rejected as invalidResponse, and the kept
  // connection stays kConn1.
  route(kRenew, 200, leased(kConn2, "eu"));
  watch(0s, 600s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(*model->phase, Phase::reconnecting);
  EXPECT_EQ(model->errorKey.get(), "invalidResponse");
  EXPECT_EQ(model->connection->id, kConn1);
  EXPECT_FALSE(model->monitor.isDone());
  EXPECT_EQ(count("block"), 0);
}

// The identity server's 404 while a token is refreshed says nothing of the connection.
TEST_F(AppModelMonitorTest, ARenewalWithoutATokenIsAPassingFailure) {
  // One reply for each of the two passes this test runs.
  tunnel->healthReplies = {health(0s), health(0s)};
  // Getting the token fails, so no renew request leaves. The 404 is not treated like a 404 from
  // the connections service.
  auth->errors["accessToken"] = std::make_exception_ptr(HTTPFailure(404, std::nullopt));
  watch(0s, 600s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(*model->phase, Phase::reconnecting);
  EXPECT_EQ(model->errorKey.get(), "requestFailed");
  EXPECT_FALSE(model->monitor.isDone());
  EXPECT_EQ(count("block"), 0);

  auth->errors.clear();
  routeRenewal();
  // The failed renewal left lastRenewUptime as it was, so the pass 5 s later tries again.
  // requestLines holds just this one renew, since the first one never reached the transport.
  executor.advance(5s);
  EXPECT_EQ(*model->phase, Phase::connected);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_EQ(requestLines(), std::vector<std::string>{kRenew});
}

// 401 maps to signInRequired, while 403, 404 and 409 map to requestFailed. Each row blocks exactly
// once, right after the health poll, and ends the monitor.
TEST_F(AppModelMonitorTest, FatalFailuresBlockTrafficForGood) {
  struct Row {
    const char* name;
    int status;
    std::string key;
  };
  for (const Row& row :
       {Row{"unauthorized", 401, "signInRequired"}, Row{"revoked device", 403, "requestFailed"},
        Row{"connection gone", 404, "requestFailed"}, Row{"lease over", 409, "requestFailed"}}) {
    SCOPED_TRACE(row.name);
    makeModel();
    tunnel->calls.clear();
    prepare();
    tunnel->healthReplies = {health(0s)};
    route(kRenew, row.status, test::problemJSON("X", "r"));
    // Infinity since the last renewal makes the first pass renew and meet the row's status.
    watch(0s, 600s, std::numeric_limits<double>::infinity());
    EXPECT_EQ(*model->phase, Phase::blocked);
    EXPECT_EQ(model->errorKey.get(), row.key);
    EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"health", "block"}));
    EXPECT_TRUE(model->monitor.isDone());
  }
}

TEST_F(AppModelMonitorTest, ABlockedTunnelIsRecoveredByRenewingTheRunningLease) {
  // A blocked reply 40 s after the start is recovered by renewing the current lease and asking the
  // tunnel to replace it with the same connection.
  tunnel->healthReplies = {health(0s, true)};
  routeRenewal(700s);
  watch(40s);
  EXPECT_EQ(*model->phase, Phase::reconnecting);
  EXPECT_EQ(*model->received, 0u);  // a blocked reply leaves the counters
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"health", "replace " + std::string(kConn1)}));
  EXPECT_EQ(model->connection->leaseExpiresAt, executor.wallNow() + 700s);
  // startedAt moves to now, which restarts the 30 s and 60 s rules for the recovered connection.
  EXPECT_EQ(model->startedAt, executor.wallNow());
  EXPECT_EQ(model->lastRenewUptime, model->uptimeSeconds());
  EXPECT_EQ(model->recoveryCount, 1);
}

TEST_F(AppModelMonitorTest, TheFourthRecoveryWithoutAFreshHandshakeBlocks) {
  // Every pass here reads a blocked reply.
  tunnel->healthReplies = {health(0s, true)};
  routeRenewal();
  // The first pass recovers at 0 s. The polls 2 s apart recover at 2 s and 4 s, for three
  // recoveries in all.
  watch(0s);
  executor.advance(2s);
  executor.advance(2s);
  EXPECT_EQ(model->recoveryCount, 3);
  EXPECT_EQ(count("replace " + std::string(kConn1)), 3);
  EXPECT_EQ(count("block"), 0);
  EXPECT_FALSE(model->monitor.isDone());

  // At 6 s a fourth recovery would be due. Instead the monitor blocks, sends no further replace
  // and no renewal.
  executor.advance(2s);
  EXPECT_EQ(count("replace " + std::string(kConn1)), 3);
  EXPECT_EQ(count("block"), 1);
  EXPECT_EQ(*model->phase, Phase::blocked);
  EXPECT_EQ(model->errorKey.get(), "noHandshake");
  // One renewal per recovery; the block sends none.
  EXPECT_EQ(transport->requests.size(), 3u);
}

// Recoveries at 0, 2 and 4 s bring the count to 3. The handshake 10 s in the future at 6 s counts
// as fresh and resets the count to 0. The blocked reply at 8 s then recovers again with the count
// at 1, so no block happens.
TEST_F(AppModelMonitorTest, AFreshHandshakeStartsTheRecoveryCountAgain) {
  // The one fresh handshake comes after the recoveries restarted the connection's clock.
  tunnel->healthReplies = {health(0s, true), health(0s, true), health(0s, true), health(-10s),
                           health(0s, true)};
  routeRenewal();
  watch(0s);
  executor.advance(2s);
  executor.advance(2s);
  EXPECT_EQ(model->recoveryCount, 3);
  executor.advance(2s);
  EXPECT_EQ(model->recoveryCount, 0);
  EXPECT_EQ(*model->phase, Phase::connected);
  executor.advance(2s);
  EXPECT_EQ(model->recoveryCount, 1);
  EXPECT_EQ(count("block"), 0);
}

// A blocked reply with no handshake and no lease left cannot be renewed. The ended connection is
// deleted and its operation awaited. A new connect is posted, its operation awaited, and the
// connection read. The tunnel then replaces to kConn2.
TEST_F(AppModelMonitorTest, AnEndedLeaseIsReleasedAndANewConnectionRecordedBeforeItsRequest) {
  tunnel->healthReplies = {health(std::nullopt, true)};
  route(std::string("DELETE /api/v1/vpn/connections/") + kConn1, 202,
        operationJSON(kOp2, "PENDING", kConn1));
  route(std::string("GET /api/v1/operations/") + kOp2, 200,
        operationJSON(kOp2, "SUCCEEDED", kConn1));
  route("POST /api/v1/vpn/connections", 202, operationJSON(kOp3, "PENDING", kConn2));
  route(std::string("GET /api/v1/operations/") + kOp3, 200,
        operationJSON(kOp3, "SUCCEEDED", kConn2));
  route(std::string("GET /api/v1/vpn/connections/") + kConn2, 200, leased(kConn2, "eu"));
  // 50 s since the start and 0 s of lease left.
  watch(50s, 0s);

  EXPECT_EQ(requestLines(),
            (std::vector<std::string>{std::string("DELETE /api/v1/vpn/connections/") + kConn1,
                                      std::string("GET /api/v1/operations/") + kOp2,
                                      "POST /api/v1/vpn/connections",
                                      std::string("GET /api/v1/operations/") + kOp3,
                                      std::string("GET /api/v1/vpn/connections/") + kConn2}));
  // This is the stored attempt at the moment the POST left: a fresh connect for eu with its new
  // key, but no connection or operation yet.
  const auto atConnect = attemptsAtRequests[2];
  ASSERT_TRUE(atConnect);
  EXPECT_EQ(*atConnect, (Attempt{"connect", atConnect->key, "eu"}));
  // The POST's idempotency key is the one already stored, so a retry of this step replays the same
  // request.
  EXPECT_EQ(requestHeader(2, "Idempotency-Key"), atConnect->key);
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"health", "replace " + std::string(kConn2)}));
  EXPECT_EQ(model->connection->id, kConn2);
  EXPECT_EQ(model->startedAt, executor.wallNow());  // the 30 s and 60 s rules start again
  // Once the new connection is known, the stored attempt is updated to name it.
  EXPECT_EQ(storedAttempt()->connectionID, kConn2);
  EXPECT_EQ(*model->phase, Phase::reconnecting);
}

TEST_F(AppModelMonitorTest, ARecoveryWithoutInstallationBlocks) {
  tunnel->healthReplies = {health(0s, true)};
  // Without an installation the recovery cannot proceed, so a blocked reply blocks traffic.
  model->installation.reset();
  watch(0s);
  EXPECT_EQ(*model->phase, Phase::blocked);
  EXPECT_EQ(model->errorKey.get(), "noHandshake");
}

// The gate holds the first health call open. With no handshake 61 s after the start, the pass
// would block once it resumes. Cancelling, or a new epoch, before the gate opens ends the monitor
// with no block error. The expected phases differ between the two ways.
TEST_F(AppModelMonitorTest, CancellingOrANewEpochEndsTheMonitorWithoutAChange) {
  for (const bool byEpoch : {false, true}) {
    SCOPED_TRACE(byEpoch ? "new epoch" : "cancelled");
    makeModel();
    tunnel->calls.clear();
    prepare();
    test::Gate healthGate;
    tunnel->healthGate = &healthGate;
    tunnel->healthReplies = {health(std::nullopt)};
    // 61 s is past the 60 s limit without a handshake.
    watch(61s);  // the pass would block traffic
    if (byEpoch) {
      model->epoch = UUID::random();
    } else {
      model->monitor.cancel();
    }
    healthGate.open();
    executor.runUntilIdle();
    EXPECT_TRUE(model->monitor.isDone());
    EXPECT_EQ(*model->phase, byEpoch ? Phase::reconnecting : Phase::connecting);
    EXPECT_EQ(model->errorKey.get(), std::nullopt);
    // The gate is local to this iteration, so the pointer is reset before the gate goes out of
    // scope.
    tunnel->healthGate = nullptr;
  }
}

// The cancel comes while the monitor sleeps toward its next poll. runUntilIdle alone, with no time
// advanced, is enough to end it.
TEST_F(AppModelMonitorTest, ACancelDuringTheSleepEndsTheMonitor) {
  tunnel->healthReplies = {health(0s)};
  watch(0s);
  model->monitor.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(model->monitor.isDone());
  EXPECT_EQ(*model->phase, Phase::connected);
}

TEST_F(AppModelMonitorTest, ABlockThatADisconnectOvertakesSetsNoBlockedPhase) {
  test::Gate blockGate;
  tunnel->blockGate = &blockGate;
  tunnel->healthReplies = {health(0s)};
  // A 404 renewal is fatal, so the pass goes on to block, and the gate holds that block call.
  route(kRenew, 404, test::problemJSON("CONNECTION_NOT_FOUND", "r"));
  watch(0s, 600s, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(blockGate.waiting());
  // A disconnect overtakes the held block: the monitor is cancelled, the epoch changes and the
  // phase is set to disconnected. Once the block completes, it must leave both the phase and the
  // error key alone.
  model->monitor.cancel();
  model->epoch = UUID::random();
  model->phase = Phase::disconnected;
  blockGate.open();
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
}

}  // namespace
}  // namespace vz
