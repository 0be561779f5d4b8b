// Release of the recorded connection: what the release sends first for each state of the record,
// how it resumes, and that each step is stored before the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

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

using Replies = std::vector<std::pair<int, std::string>>;

// The exact body the replayed connect POST must carry. Bodies are compared as strings, so field
// order matters.
const std::string kConnectBody =
    std::string(R"({"deviceId":")") + kDevice + R"(","locationId":"eu"})";
// A switch with no connection to move from is sent as a connect for "us".
const std::string kSwitchConnectBody =
    std::string(R"({"deviceId":")") + kDevice + R"(","locationId":"us"})";
// The switch-location body names only the target location.
const std::string kSwitchBody = R"({"locationId":"us"})";
// The prefix of every operation read, followed by the operation id.
const std::string kOps = "GET /api/v1/operations/";
const std::string kConns = "/api/v1/vpn/connections";

// Builds an attempt whose kind picks the key and the location. "switch" gives KEY-SWITCH and "us";
// any other kind gives KEY-CONNECT and "eu". The optional arguments fill the connection id, the
// operation id, the disconnect key and the disconnect operation id, in that order.
Attempt attempt(std::string kind, std::optional<std::string> connectionID = std::nullopt,
                std::optional<std::string> operationID = std::nullopt,
                std::optional<std::string> disconnectKey = std::nullopt,
                std::optional<std::string> disconnectOperationID = std::nullopt) {
  const bool isSwitch = kind == "switch";
  return Attempt{kind,
                 isSwitch ? "KEY-SWITCH" : "KEY-CONNECT",
                 isSwitch ? "us" : "eu",
                 connectionID,
                 operationID,
                 disconnectKey,
                 disconnectOperationID};
}

// Keys the release makes itself are random; they read as "<new>".
std::optional<std::string> normalized(std::optional<std::string> key) {
  // Fixed keys supplied by the tests, such as KEY-DELETE, pass through unchanged. This keeps a
  // reused key distinguishable from a fresh one.
  if (key && UUID::isCanonical(*key)) return std::string("<new>");
  return key;
}

// Fixture for releaseServerConnection. Rows state the attempt recorded before the release, and the
// checks compare requests and the stored attempt with random keys shown as "<new>".
class AppModelReleaseTest : public test::FlowTest {
 protected:
  // One release from a recorded attempt: the replies it meets and what it must leave.
  struct Row {
    const char* name;
    // The attempt stored before the release; nullopt means nothing is recorded.
    std::optional<Attempt> recorded;
    // Queued replies for each request line, consumed in order.
    std::map<std::string, Replies> routes;
    // Each request sent, in order, with its idempotency key and body.
    std::vector<Sent> expected;
    // Empty means the release succeeded; otherwise it is the failure's message.
    std::string failure = "";
    // The attempt stored afterwards; nullopt means the record was cleared.
    std::optional<Attempt> after = std::nullopt;
  };

  // Releases `row.recorded` on a fresh model; checks its failure, the requests it sent and the
  // attempt it stored.
  void expectRelease(const Row& row) {
    // A fresh model, an empty request log and an empty store, so each row starts from exactly
    // `row.recorded`.
    makeModel();
    transport->requests.clear();
    store->setItems({});
    signedIn(row.recorded);
    for (const auto& [line, replies] : row.routes) routeReplies(line, replies);
    // run drives the release task to its end and keeps its outcome for failureOf.
    const auto release = run(model->releaseServerConnection());

    EXPECT_EQ(test::failureOf(release), row.failure);
    EXPECT_EQ(sentNormalized(), row.expected);
    EXPECT_EQ(normalizedStored(), row.after);
  }

  std::vector<Sent> sentNormalized() const {
    auto out = sent();
    for (auto& s : out) s.key = normalized(s.key);
    return out;
  }
  // Only the disconnect key can be a key the release makes itself, so it is the only field
  // normalized.
  std::optional<Attempt> normalizedStored() const {
    auto a = storedAttempt();
    if (a) a->disconnectKey = normalized(a->disconnectKey);
    return a;
  }
};

// For these rows, a switch's operation is always read before anything is deleted. The delete then
// targets the connection that operation names. A connect whose reply or record already names a
// connection is deleted at once. Every delete without a stored key gets a new one, and the release
// ends by awaiting the deletion's operation.
TEST_F(AppModelReleaseTest, EachStateOfTheRecordStartsAtItsStepAndEndsReleased) {
  const std::string deleteOp = operationJSON(kOp2, "PENDING", kConn1);
  const std::string deleteOp2 = operationJSON(kOp2, "PENDING", kConn2);
  const std::string deleted = operationJSON(kOp2, "SUCCEEDED", kConn1);
  // The rows after the comment fail partway. Each keeps exactly the fields that were known before
  // the failing step.
  const std::vector<Row> rows{
      {"nothing recorded", std::nullopt, {}, {}},
      {"switch, unanswered, with its connection",
       attempt("switch", kConn1),
       {{"POST " + kConns + "/" + kConn1 + "/switch-location",
         {{202, operationJSON(kOp1, "PENDING", kConn2)}}},
        {kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn2)}}},
        {"DELETE " + kConns + "/" + kConn2, {{202, deleteOp2}}},
        {kOps + kOp2, {{200, deleted}}}},
       {{"POST " + kConns + "/" + kConn1 + "/switch-location", "KEY-SWITCH", kSwitchBody},
        {kOps + kOp1, {}, ""},
        {"DELETE " + kConns + "/" + kConn2, "<new>", ""},
        {kOps + kOp2, {}, ""}}},
      {"switch, unanswered, without a connection",
       attempt("switch"),
       {{"POST " + kConns, {{202, operationJSON(kOp1, "PENDING", kConn2)}}},
        {kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn2)}}},
        {"DELETE " + kConns + "/" + kConn2, {{202, deleteOp2}}},
        {kOps + kOp2, {{200, deleted}}}},
       {{"POST " + kConns, "KEY-SWITCH", kSwitchConnectBody},
        {kOps + kOp1, {}, ""},
        {"DELETE " + kConns + "/" + kConn2, "<new>", ""},
        {kOps + kOp2, {}, ""}}},
      {"connect, unanswered",
       attempt("connect"),
       {{"POST " + kConns, {{202, operationJSON(kOp1, "PENDING", kConn1)}}},
        {"DELETE " + kConns + "/" + kConn1, {{202, deleteOp}}},
        {kOps + kOp2, {{200, deleted}}}},
       {{"POST " + kConns, "KEY-CONNECT", kConnectBody},
        {"DELETE " + kConns + "/" + kConn1, "<new>", ""},
        {kOps + kOp2, {}, ""}}},
      {"switch, answered",
       attempt("switch", kConn1, kOp1),
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn2)}}},
        {"DELETE " + kConns + "/" + kConn2, {{202, deleteOp2}}},
        {kOps + kOp2, {{200, deleted}}}},
       {{kOps + kOp1, {}, ""},
        {"DELETE " + kConns + "/" + kConn2, "<new>", ""},
        {kOps + kOp2, {}, ""}}},
      {"connect, answered without a connection: its operation names it",
       attempt("connect", std::nullopt, kOp1),
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn1)}}},
        {"DELETE " + kConns + "/" + kConn1, {{202, deleteOp}}},
        {kOps + kOp2, {{200, deleted}}}},
       {{kOps + kOp1, {}, ""},
        {"DELETE " + kConns + "/" + kConn1, "<new>", ""},
        {kOps + kOp2, {}, ""}}},
      {"connect, answered",
       attempt("connect", kConn1, kOp1),
       {{"DELETE " + kConns + "/" + kConn1, {{202, deleteOp}}}, {kOps + kOp2, {{200, deleted}}}},
       {{"DELETE " + kConns + "/" + kConn1, "<new>", ""}, {kOps + kOp2, {}, ""}}},
      {"disconnect key stored",
       attempt("connect", kConn1, kOp1, "KEY-DELETE"),
       {{"DELETE " + kConns + "/" + kConn1, {{202, deleteOp}}}, {kOps + kOp2, {{200, deleted}}}},
       {{"DELETE " + kConns + "/" + kConn1, "KEY-DELETE", ""}, {kOps + kOp2, {}, ""}}},
      {"disconnect operation stored",
       attempt("connect", kConn1, kOp1, "KEY-DELETE", kOp2),
       {{kOps + kOp2, {{200, deleted}}}},
       {{kOps + kOp2, {}, ""}}},
      // What a release that fails leaves behind.
      {"replay answered 503: the record stays for the next try",
       attempt("connect"),
       {{"POST " + kConns, {{503, ""}}}},
       {{"POST " + kConns, "KEY-CONNECT", kConnectBody}},
       "HTTP 503",
       attempt("connect")},
      {"delete answered 500: the key stays for the next try",
       attempt("connect", kConn1, kOp1),
       {{"DELETE " + kConns + "/" + kConn1, {{500, ""}}}},
       {{"DELETE " + kConns + "/" + kConn1, "<new>", ""}},
       "HTTP 500",
       attempt("connect", kConn1, kOp1, "<new>")},
      {"connect operation succeeded without a connection",
       attempt("connect", std::nullopt, kOp1),
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED")}}}},
       {{kOps + kOp1, {}, ""}},
       "cleanupPending",
       attempt("connect", std::nullopt, kOp1)},
      {"connect operation unreadable",
       attempt("connect", std::nullopt, kOp1),
       {{kOps + kOp1, {{500, ""}}}},
       {{kOps + kOp1, {}, ""}},
       "HTTP 500",
       attempt("connect", std::nullopt, kOp1)},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectRelease(row);
    // The in-memory attempt must match the stored one, so a later release in the same run starts
    // from the same state.
    auto inMemory = model->installation->attempt;
    if (inMemory) inMemory->disconnectKey = normalized(inMemory->disconnectKey);
    EXPECT_EQ(inMemory, row.after);
  }
}

// A replay refused with a client error was never carried out (a carried-out request is
// answered with its first reply), and an operation the service has forgotten will never be
// readable: either used to fail every later release, for good.
TEST_F(AppModelReleaseTest, ARequestTheServiceRefusesForGoodEndsItsStep) {
  // A problem body used as the reply to an operation read that the service no longer knows.
  const std::string gone = test::problemJSON("NOT_FOUND", "r");
  const std::string switchLine = "POST " + kConns + "/" + kConn1 + "/switch-location";
  const std::string deleteLine = "DELETE " + kConns + "/" + kConn1;
  const Replies deleting{{202, operationJSON(kOp2, "PENDING", kConn1)}};
  const Replies deleted{{200, operationJSON(kOp2, "SUCCEEDED", kConn1)}};
  // Refused replays and forgotten operations end their step rather than failing. A refused connect
  // leased nothing. A refused or forgotten switch leaves the original connection to delete. A
  // forgotten deletion is sent again under a new key. If that one is forgotten too, the disconnect
  // key and operation are dropped for the next release. A 410 delete counts as released.
  const std::vector<Row> rows{
      {"connect replay refused: it leased nothing",
       attempt("connect"),
       {{"POST " + kConns, {{404, test::problemJSON("LOCATION_NOT_FOUND", "r")}}}},
       {{"POST " + kConns, "KEY-CONNECT", kConnectBody}}},
      {"switch replay refused: the connection it moved from is deleted",
       attempt("switch", kConn1),
       {{switchLine, {{409, test::problemJSON("LEASE_EXPIRED", "r")}}},
        {deleteLine, deleting},
        {kOps + kOp2, deleted}},
       {{switchLine, "KEY-SWITCH", kSwitchBody}, {deleteLine, "<new>", ""}, {kOps + kOp2, {}, ""}}},
      {"switch operation forgotten: as a failed switch",
       attempt("switch", kConn1, kOp1),
       {{kOps + kOp1, {{404, gone}}}, {deleteLine, deleting}, {kOps + kOp2, deleted}},
       {{kOps + kOp1, {}, ""}, {deleteLine, "<new>", ""}, {kOps + kOp2, {}, ""}}},
      {"connect operation forgotten without a connection id: nothing to name",
       attempt("connect", std::nullopt, kOp1),
       {{kOps + kOp1, {{404, gone}}}},
       {{kOps + kOp1, {}, ""}}},
      {"deletion forgotten: one fresh delete under a new key",
       attempt("connect", kConn1, kOp1, "KEY-DELETE", kOp3),
       {{kOps + kOp3, {{404, gone}}}, {deleteLine, deleting}, {kOps + kOp2, deleted}},
       {{kOps + kOp3, {}, ""}, {deleteLine, "<new>", ""}, {kOps + kOp2, {}, ""}}},
      {"fresh deletion forgotten too: the next release deletes afresh",
       attempt("connect", kConn1, kOp1, "KEY-DELETE", kOp3),
       {{kOps + kOp3, {{404, gone}}}, {deleteLine, deleting}, {kOps + kOp2, {{404, gone}}}},
       {{kOps + kOp3, {}, ""}, {deleteLine, "<new>", ""}, {kOps + kOp2, {}, ""}},
       "HTTP 404",
       attempt("connect", kConn1, kOp1)},
      {"delete answered 410: released",
       attempt("connect", kConn1, kOp1, "KEY-DELETE"),
       {{deleteLine, {{410, test::problemJSON("CONNECTION_GONE", "r")}}}},
       {{deleteLine, "KEY-DELETE", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expectRelease(row);
    // A fresh deletion is not sent under the key of the forgotten one.
    for (std::size_t i = 0; i < transport->requests.size(); ++i) {
      if (requestLines()[i] == deleteLine && row.recorded->disconnectOperationID) {
        EXPECT_NE(requestHeader(i, "Idempotency-Key"), "KEY-DELETE");
      }
    }
  }
}

// What may still succeed later keeps the record exactly as it was.
TEST_F(AppModelReleaseTest, AnAnswerThatMaySucceedLaterKeepsTheRecord) {
  // Each step is the first request a release sends from its record.
  struct Step {
    const char* name;
    Attempt recorded;
    std::string line;
  };
  const std::vector<Step> steps{
      {"connect replay", attempt("connect"), "POST " + kConns},
      {"switch replay", attempt("switch", kConn1),
       "POST " + kConns + "/" + kConn1 + "/switch-location"},
      {"switch operation read", attempt("switch", kConn1, kOp1), kOps + kOp1},
      {"deletion wait", attempt("connect", kConn1, kOp1, "KEY-DELETE", kOp2), kOps + kOp2},
  };
  for (const auto& step : steps) {
    // These statuses fail the release with "HTTP n" after the single request, and leave the record
    // unchanged both in the store and in memory.
    for (const int status : {401, 408, 429, 500, 503}) {
      SCOPED_TRACE(std::string(step.name) + " answered " + std::to_string(status));
      makeModel();
      transport->requests.clear();
      store->setItems({});
      signedIn(step.recorded);
      route(step.line, status, test::problemJSON("X", "r"));
      const auto release = run(model->releaseServerConnection());
      EXPECT_EQ(test::failureOf(release), "HTTP " + std::to_string(status));
      EXPECT_EQ(requestLines(), std::vector<std::string>{step.line});
      EXPECT_EQ(storedAttempt(), step.recorded);
      EXPECT_EQ(model->installation->attempt, step.recorded);
    }
  }
}

// Hands out `allowed` tokens, then fails as a token refresh answered with `status` does.
Task<std::string> tokenUntil(std::shared_ptr<int> given, int allowed, int status) {
  if ((*given)++ >= allowed) throw HTTPFailure(status, std::nullopt);
  co_return "token-1";
}

// A status of the identity server, met while getting the token for a step, says nothing of the
// step's request, which never left: neither "refused for good", nor "gone", nor "forgotten".
TEST_F(AppModelReleaseTest, AFailureToGetATokenKeepsTheRecordAsItWasBeforeThatStep) {
  // The step's `sent` lists the earlier requests. Its length is the number of tokens granted, so
  // only the step's own request is refused a token.
  const std::string switchLine = "POST " + kConns + "/" + kConn1 + "/switch-location";
  struct Step {
    const char* name;
    Attempt recorded;
    std::map<std::string, Replies> earlier;  // the steps before, answered
    std::vector<Sent> sent;
    Attempt after;
  };
  const std::vector<Step> steps{
      {"connect replay", attempt("connect"), {}, {}, attempt("connect")},
      {"switch replay", attempt("switch", kConn1), {}, {}, attempt("switch", kConn1)},
      {"switch operation read",
       attempt("switch", kConn1),
       {{switchLine, {{202, operationJSON(kOp1, "PENDING", kConn2)}}}},
       {{switchLine, "KEY-SWITCH", kSwitchBody}},
       attempt("switch", kConn1, kOp1)},
      {"delete",
       attempt("switch", kConn1, kOp1),
       {{kOps + kOp1, {{200, operationJSON(kOp1, "SUCCEEDED", kConn2)}}}},
       {{kOps + kOp1, {}, ""}},
       attempt("switch", kConn2, kOp1, "<new>")},
  };
  for (const auto& step : steps) {
    for (const int status : {403, 404, 410, 500}) {
      SCOPED_TRACE(std::string(step.name) + ", token refresh answered " + std::to_string(status));
      makeModel();
      transport->requests.clear();
      store->setItems({});
      signedIn(step.recorded);
      for (const auto& [line, replies] : step.earlier) routeReplies(line, replies);
      // The counter is held through a shared pointer, so copies of the token function share one
      // count.
      model->api->token = [given = std::make_shared<int>(0), allowed = step.sent.size(), status] {
        return tokenUntil(given, static_cast<int>(allowed), status);
      };
      const auto release = run(model->releaseServerConnection());
      EXPECT_EQ(test::failureOf(release), "no access token: HTTP " + std::to_string(status));
      EXPECT_EQ(sentNormalized(), step.sent);
      EXPECT_EQ(normalizedStored(), step.after);
    }
  }
}

// Two cases: no installation at all, or an installation without a device id. Either way the
// release succeeds and sends and writes nothing.
TEST_F(AppModelReleaseTest, WithoutInstallationOrDeviceIDNothingIsSentOrStored) {
  for (const bool withInstallation : {false, true}) {
    makeModel();
    store->setItems({});
    if (withInstallation) {
      signedIn(attempt("connect", kConn1, kOp1));
      model->installation->deviceID = std::nullopt;
    }
    // The snapshot is taken after setup, so only the release's own writes are counted.
    const int writes = store->writeCount();
    const auto release = run(model->releaseServerConnection());
    EXPECT_EQ(test::failureOf(release), "") << withInstallation;
    EXPECT_TRUE(transport->requests.empty());
    EXPECT_EQ(store->writeCount(), writes);
  }
}

// attemptsAtRequests holds the stored attempt at the moment each request left. It shows that the
// record was written before every request, including the key that the DELETE then carries.
TEST_F(AppModelReleaseTest, EveryStepIsStoredBeforeTheNextRequestLeaves) {
  signedIn(attempt("connect"));
  const int writesBefore = store->writeCount();
  route("POST " + kConns, 202, operationJSON(kOp1, "PENDING", kConn1));
  route("DELETE " + kConns + "/" + kConn1, 202, operationJSON(kOp2, "PENDING", kConn1));
  route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn1));
  const auto release = run(model->releaseServerConnection());
  ASSERT_EQ(test::failureOf(release), "");

  ASSERT_EQ(attemptsAtRequests.size(), 3u);
  EXPECT_EQ(attemptsAtRequests[0], attempt("connect"));
  const auto atDelete = attemptsAtRequests[1];
  ASSERT_TRUE(atDelete && atDelete->disconnectKey);
  // Before the DELETE, the record already names the connection and operation from the POST's
  // reply, plus the new disconnect key.
  EXPECT_EQ(*atDelete, attempt("connect", kConn1, kOp1, atDelete->disconnectKey));
  EXPECT_EQ(requestHeader(1, "Idempotency-Key"), atDelete->disconnectKey);
  EXPECT_EQ(attemptsAtRequests[2],
            attempt("connect", kConn1, kOp1, atDelete->disconnectKey, std::string(kOp2)));
  EXPECT_EQ(storedAttempt(), std::nullopt);
  // Four writes in all, the last clearing the record.
  EXPECT_EQ(store->writeCount() - writesBefore, 4);

  // With the record cleared, a second release sends nothing, so the request count stays at three.
  const auto again = run(model->releaseServerConnection());  // nothing left to release
  EXPECT_EQ(test::failureOf(again), "");
  EXPECT_EQ(transport->requests.size(), 3u);
}

TEST_F(AppModelReleaseTest, ADeleteThatFailedIsSentAgainWithTheSameKey) {
  signedIn(attempt("connect", kConn1, kOp1));
  const std::string deleteLine = "DELETE " + kConns + "/" + kConn1;
  // A transport error fails the release with its message. The disconnect key stored before the
  // DELETE stays in the record.
  routeFailure(deleteLine, std::make_exception_ptr(std::runtime_error("connection reset")));
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "connection reset");

  route(deleteLine, 202, operationJSON(kOp2, "PENDING", kConn1));
  route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn1));
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "");
  ASSERT_EQ(requestLines(), (std::vector<std::string>{deleteLine, deleteLine, kOps + kOp2}));
  // Both DELETEs carry the same stored key.
  EXPECT_EQ(requestHeader(0, "Idempotency-Key"), requestHeader(1, "Idempotency-Key"));
}

// A connection the service no longer knows (purged after its lease, or dropped with a failed
// connect) used to make every later release send the same DELETE again, for good.
TEST_F(AppModelReleaseTest, ADeleteAnswered404MeansTheConnectionIsGone) {
  signedIn(attempt("connect", kConn1, kOp1));
  // A 404 on the delete clears the record. The second release then sends nothing, leaving one
  // request in all.
  route("DELETE " + kConns + "/" + kConn1, 404, test::problemJSON("CONNECTION_NOT_FOUND", "r"));
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "");
  EXPECT_EQ(storedAttempt(), std::nullopt);
  EXPECT_EQ(model->installation->attempt, std::nullopt);
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "");
  EXPECT_EQ(transport->requests.size(), 1u);
}

// A switch answered without a connection id used to erase the id of the connection the device
// still held; once its operation failed, no release could ever delete that connection.
TEST_F(AppModelReleaseTest, AReplyWithoutAConnectionIdKeepsTheKnownOne) {
  signedIn(attempt("switch", kConn1));
  // The switch reply and its FAILED operation name no connection, so the known id kConn1 must stay
  // in the record.
  route("POST " + kConns + "/" + kConn1 + "/switch-location", 202, operationJSON(kOp1, "PENDING"));
  route(kOps + kOp1, 200, operationJSON(kOp1, "FAILED", std::nullopt, "LOCATION_UNAVAILABLE"));
  route("DELETE " + kConns + "/" + kConn1, 202, operationJSON(kOp2, "PENDING", kConn1));
  route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn1));
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "");
  // The stored state when the operation was read: the switch still names kConn1, now with its
  // operation.
  EXPECT_EQ(attemptsAtRequests[1], attempt("switch", kConn1, kOp1));
  EXPECT_EQ(requestLines()[2], "DELETE " + kConns + "/" + kConn1);
  EXPECT_EQ(storedAttempt(), std::nullopt);
}

// A connect answered without a connection id used to fail every release with cleanupPending
// and nothing sent, for good. Its operation tells: FAILED without a connection leased nothing.
TEST_F(AppModelReleaseTest, AConnectWhoseOperationFailedWithoutAConnectionLeasedNothing) {
  // The operation is known either from an earlier reply or from the replayed POST. It reads
  // PENDING, then FAILED without a connection, so nothing was leased and the record is cleared.
  for (const bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "answered by the replay" : "answered before");
    makeModel();
    transport->requests.clear();
    signedIn(replayed ? attempt("connect") : attempt("connect", std::nullopt, kOp1));
    route("POST " + kConns, 202, operationJSON(kOp1, "PENDING"));
    routeReplies(kOps + kOp1, {{200, operationJSON(kOp1, "PENDING")},
                               {200, operationJSON(kOp1, "FAILED", std::nullopt, "NO_CAPACITY")}});
    const auto release = spawn(executor, model->releaseServerConnection());
    executor.runUntilIdle();

    EXPECT_EQ(test::failureOf(release), "");
    EXPECT_EQ(storedAttempt(), std::nullopt);
    // Read (pending), the wait's poll (failed), the read after the failed wait.
    std::vector<std::string> expected{kOps + kOp1, kOps + kOp1, kOps + kOp1};
    if (replayed) expected.insert(expected.begin(), "POST " + kConns);
    EXPECT_EQ(requestLines(), expected);
  }
}

// A deletion that ended FAILED used to be waited on again by every later release, failing the
// same way, for good. Its key and operation are dropped so the next release deletes afresh.
TEST_F(AppModelReleaseTest, ADeletionThatEndedFailedIsSentAfreshNextTime) {
  signedIn(attempt("connect", kConn1, kOp1, "KEY-DELETE", kOp2));
  // A deletion operation that ended FAILED fails this release with HTTP 409. The disconnect key
  // and operation are dropped from the record.
  route(kOps + kOp2, 200, operationJSON(kOp2, "FAILED", kConn1, "RELEASE_FAILED"));
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "HTTP 409");
  EXPECT_EQ(storedAttempt(), attempt("connect", kConn1, kOp1));

  route("DELETE " + kConns + "/" + kConn1, 202, operationJSON(kOp1, "PENDING", kConn1));
  route(kOps + kOp1, 200, operationJSON(kOp1, "SUCCEEDED", kConn1));
  EXPECT_EQ(test::failureOf(run(model->releaseServerConnection())), "");
  // The requests are: the failed operation read, a DELETE under a fresh key, and the new
  // deletion's read.
  ASSERT_EQ(transport->requests.size(), 3u);
  const auto freshKey = requestHeader(1, "Idempotency-Key");
  ASSERT_TRUE(freshKey);
  EXPECT_NE(*freshKey, "KEY-DELETE");
  EXPECT_EQ(storedAttempt(), std::nullopt);
}

TEST_F(AppModelReleaseTest, ADeletionWaitThatTimesOutKeepsItsKeyAndOperation) {
  const auto recorded = attempt("connect", kConn1, kOp1, "KEY-DELETE", kOp2);
  signedIn(recorded);
  route(kOps + kOp2, 200, operationJSON(kOp2, "PENDING", kConn1));
  const auto release = spawn(executor, model->releaseServerConnection());
  executor.runUntilIdle();
  // The operation stays PENDING, and 160 s is past the wait. The timeout keeps the key and the
  // operation, so a later release can wait on the same deletion again.
  executor.advance(160s);
  EXPECT_EQ(test::failureOf(release), "operationTimedOut");
  EXPECT_EQ(storedAttempt(), recorded);
}

// The switch's operation stays PENDING through the first 150 s, then reads as the row says. Only
// FAILED after the wait leads to deleting kConn2 and success. SUCCEEDED or PENDING after the wait
// ends in operationTimedOut with no delete.
TEST_F(AppModelReleaseTest, APendingSwitchIsDeletedOnlyWhenItEndsFailedAfterTheWait) {
  struct Row {
    const char* name;
    const char* statusAfterWait;
    std::string failure;
  };
  for (const Row& row : {Row{"failed after the wait", "FAILED", ""},
                         Row{"succeeded after the wait", "SUCCEEDED", "operationTimedOut"},
                         Row{"still pending", "PENDING", "operationTimedOut"}}) {
    SCOPED_TRACE(row.name);
    makeModel();
    transport->requests.clear();
    signedIn(attempt("switch", kConn1, kOp1));
    // The operation stays pending for the whole wait, then reads as the row says.
    const Uptime waitEnds = executor.uptime() + 150s;
    // The reply is computed for each request from the current uptime. The row is captured by
    // value, so the lambda outlives the loop variable safely.
    dynamicRoutes[kOps + kOp1] = [this, waitEnds, row]() -> std::pair<int, std::string> {
      const bool over = executor.uptime() >= waitEnds;
      return {200, operationJSON(kOp1, over ? row.statusAfterWait : "PENDING", kConn2)};
    };
    route("DELETE " + kConns + "/" + kConn2, 202, operationJSON(kOp2, "PENDING", kConn2));
    route(kOps + kOp2, 200, operationJSON(kOp2, "SUCCEEDED", kConn2));
    const auto release = spawn(executor, model->releaseServerConnection());
    executor.runUntilIdle();
    executor.advance(160s);

    EXPECT_EQ(test::failureOf(release), row.failure);
    const auto lines = requestLines();
    const bool deleted =
        std::find(lines.begin(), lines.end(), "DELETE " + kConns + "/" + kConn2) != lines.end();
    EXPECT_EQ(deleted, row.failure.empty());
    // The routes are fixture state, so they are cleared to keep this row's reply from reaching the
    // next row.
    dynamicRoutes.clear();
  }
}

TEST_F(AppModelReleaseTest, ACancelledReleaseKeepsWhatWasStored) {
  signedIn(attempt("connect"));
  // A 1 s latency keeps the replayed POST in flight when the cancel arrives.
  transport->latency = 1s;
  route("POST " + kConns, 202, operationJSON(kOp1, "PENDING", kConn1));
  const auto release = spawn(executor, model->releaseServerConnection());
  executor.runUntilIdle();
  release.cancel();
  executor.advance(1s);
  EXPECT_EQ(test::failureOf(release), "cancelled");
  // The cancel leaves the record as stored before the POST, so a later release replays it with the
  // same key.
  EXPECT_EQ(storedAttempt(), attempt("connect"));
}

}  // namespace
}  // namespace vz
