/*
 * Drives APIClient against a FakeHTTPTransport on a ManualExecutor, whose virtual clock the tests
 * advance, so backoff sleeps and timeouts run instantly and in a fixed order. The token source is
 * swapped per test through client.token: counting, failing, or cancelling the very request that
 * asked for it. The tests check header rules by method, body and key; path checks made before any
 * token request; how non-2xx replies and token failures are reported; decoding; cancellation; and
 * the operation poller's timing, deadline and checks of each reply.
 */
#include "core/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_failure.h"
#include "tests/support/fake_http_transport.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// A lower-case UUID; waitForOperation refuses ids that are not UUIDs before sending anything.
constexpr const char* kOperationId = "5f0c8a4e-2b7d-4c1a-9e3f-0a1b2c3d4e5f";

// Counts each call so tests can tell whether a token was requested. It always yields "tok-1",
// which the expected headers carry as "Bearer tok-1".
Task<std::string> countedToken(int* calls) {
  ++*calls;
  co_return "tok-1";
}

// Cancels the request that asked for it, as a sign-out would while a refresh is under way.
Task<std::string> cancellingToken(TaskHandle<Bytes>* requester) {
  // Runs while the token is being fetched, so the handle must already be assigned when the
  // executor starts the request.
  requester->cancel();
  co_return "tok-1";
}

// The co_return makes this a coroutine, so the error is stored in the task and surfaces when it is
// awaited, rather than escaping the call that creates it.
Task<std::string> failingToken(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return "";
}

// operationJSON("a", "PENDING") gives {"id":"a","status":"PENDING","statusUrl":"/x"}. extra is
// pasted before the closing brace, so callers start it with a comma.
std::string operationJSON(const std::string& id, const std::string& status,
                          const std::string& extra = "") {
  return R"({"id":")" + id + R"(","status":")" + status + R"(","statusUrl":"/x")" + extra + "}";
}

class APIClientTest : public ::testing::Test {
 protected:
  APIClientTest() {
    // Every test starts with the counting source; tests that need another behaviour replace
    // client.token.
    client.token = [this] { return countedToken(&tokenCalls); };
  }

  // Runs `task` on the executor until nothing is left to do at the current virtual time.
  template <class T>
  TaskHandle<T> run(Task<T> task) {
    // Returns the handle even when the task is still waiting on a timer; such tests move time on
    // with executor.advance.
    auto handle = spawn(executor, std::move(task));
    executor.runUntilIdle();
    return handle;
  }

  Task<Bytes> data(std::string path, std::string method = "GET",
                   std::optional<Bytes> body = std::nullopt,
                   std::optional<std::string> key = std::nullopt, bool authenticated = true) {
    return client.data(std::move(path), std::move(method), std::move(body), std::move(key),
                       authenticated);
  }

  // Answers every poll with the next of `statuses` (the last one repeats), noting the uptime,
  // since the test's start, at which each poll arrived.
  void answerPolls(std::vector<std::string> statuses, std::string extra = "") {
    // n lives in the mutable lambda and grows by one per poll, and std::min clamps it to the last
    // status. With {"PENDING"} every poll is pending; with nine PENDINGs then SUCCEEDED, the tenth
    // and later polls succeed.
    transport.fallback = [this, statuses, extra, n = std::size_t{0}](const URLRequest&) mutable {
      pollTimes.push_back(executor.uptime() - start);
      const auto body =
          operationJSON(kOperationId, statuses[std::min(n++, statuses.size() - 1)], extra);
      return HTTPResponse{Bytes(body.begin(), body.end()), 200};
    };
  }

  ManualExecutor executor;
  // Captured at construction, so pollTimes hold offsets from the test's start.
  const Uptime start = executor.uptime();
  FakeHTTPTransport transport;
  APIClient client{transport};
  int tokenCalls = 0;
  std::vector<std::chrono::nanoseconds> pollTimes;
};

// Expects the handle to be done and failed with E, and returns the caught error for further
// checks. A success ends in logic_error, while an error of another type propagates out of
// result().
template <class E, class T>
E errorOf(const TaskHandle<T>& handle) {
  EXPECT_TRUE(handle.isDone());
  try {
    handle.result();
  } catch (const E& e) {
    return e;
  }
  throw std::logic_error("the task did not fail with the expected error");
}

TEST_F(APIClientTest, SendsTheJSONAndAuthorizationHeadersByTheRules) {
  struct Row {
    std::string name;
    std::string method;
    std::optional<Bytes> body;
    std::optional<std::string> key;
    bool authenticated;
    Headers expected;
  };
  const Row rows[] = {
      {"unauthenticated GET",
       "GET",
       std::nullopt,
       std::nullopt,
       false,
       {{"Accept", "application/json"}}},
      {"POST with an empty body",
       "POST",
       Bytes{},
       std::nullopt,
       false,
       {{"Accept", "application/json"}, {"Content-Type", "application/json"}}},
      {"authenticated POST with body and key",
       "POST",
       Bytes{'{', '}'},
       "key-1",
       true,
       {{"Accept", "application/json"},
        {"Authorization", "Bearer tok-1"},
        {"Content-Type", "application/json"},
        {"Idempotency-Key", "key-1"}}},
      {"authenticated DELETE without body",
       "DELETE",
       std::nullopt,
       std::nullopt,
       true,
       {{"Accept", "application/json"}, {"Authorization", "Bearer tok-1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorded requests and the scripted reply are reset per row, so requests[0] is that row's
    // request. Content-Type appears only with a body (even an empty one), Authorization only when
    // authenticated, and Idempotency-Key only with a key.
    transport.requests.clear();
    transport.reply(200, "{}");
    auto handle = run(data("/api/v1/devices?offset=0&limit=100", row.method, row.body, row.key,
                           row.authenticated));
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(bodyText(handle.result()), "{}");
    ASSERT_EQ(transport.requests.size(), 1u);
    const URLRequest& sent = transport.requests[0];
    EXPECT_EQ(sent.url->absoluteString(),
              Environment::apiBaseURL().absoluteString() + "/api/v1/devices?offset=0&limit=100");
    EXPECT_EQ(sent.method, row.method);
    EXPECT_EQ(sent.body, row.body);
    EXPECT_EQ(sent.timeout, 60s);
    EXPECT_EQ(sent.headerFields, row.expected);
  }
}

TEST_F(APIClientTest, RefusesAPathOutsideTheAPIBeforeAskingForAToken) {
  // Covers another version, no leading slash, the bare prefix, an admin path, a fragment, dot
  // segments and a space. Each is refused as invalidResponse with no token call and no request.
  for (const std::string path : {"/api/v2/me", "api/v1/me", "/api/v1", "/api/v1/admin/users",
                                 "/api/v1/me#top", "/api/v1/../v2/me", "/api/v1/a b"}) {
    SCOPED_TRACE(path);
    auto handle = run(data(path));
    EXPECT_EQ(errorOf<ClientError>(handle).errorCase(), ClientError::invalidResponse);
  }
  EXPECT_EQ(tokenCalls, 0);
  EXPECT_TRUE(transport.requests.empty());
}

// A refresh answered 404 must not read as the API's 404 for the request, which never left.
TEST_F(APIClientTest, AuthenticatedRequestNeedsATokenSourceAndTellsItsFailureApart) {
  // Without a token source, an authenticated request ends as signInRequired.
  client.token = nullptr;
  EXPECT_EQ(errorOf<ClientError>(run(data("/api/v1/me"))).errorCase(), ClientError::signInRequired);

  const std::exception_ptr wrapped[] = {
      std::make_exception_ptr(HTTPFailure(404, std::nullopt)),
      std::make_exception_ptr(std::runtime_error("connection reset")),
      std::make_exception_ptr(JSONDecodingError("not a token reply")),
  };
  for (const auto& error : wrapped) {
    client.token = [error] { return failingToken(error); };
    // Any other failure comes back as AccessTokenFailure carrying the same exception_ptr as its
    // cause.
    const auto failure = errorOf<AccessTokenFailure>(run(data("/api/v1/me")));
    EXPECT_EQ(failure.cause(), error);
  }
  // The session's own verdicts pass as they are.
  client.token = [] {
    return failingToken(std::make_exception_ptr(ClientError(ClientError::signInRequired)));
  };
  EXPECT_EQ(errorOf<ClientError>(run(data("/api/v1/me"))).errorCase(), ClientError::signInRequired);
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(APIClientTest, CancelledWhileTheTokenIsFetchedSendsNothing) {
  TaskHandle<Bytes> handle;
  client.token = [&handle] { return cancellingToken(&handle); };
  // Assigned before runUntilIdle, so the token coroutine cancels exactly the request awaiting it.
  handle = spawn(executor, data("/api/v1/me"));
  executor.runUntilIdle();
  errorOf<CancellationError>(handle);
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(APIClientTest, TurnsEveryNon2xxReplyIntoHTTPFailureWithTheProblemWhenThereIsOne) {
  struct Row {
    int status;
    std::string body;
    std::optional<Problem> problem;
  };
  // A problem is kept only when the body decodes as one: unknown fields such as "x" are ignored,
  // and the numeric code makes the last row yield none. A 302 also fails.
  const Row rows[] = {
      {302, "", std::nullopt},
      {500, "<html>oops</html>", std::nullopt},
      {500, R"({"requestId":"r-1"})", Problem{.requestId = "r-1"}},
      {409, R"({"code":"deviceLimit","detail":"d","status":409,"requestId":"r-2","x":1})",
       Problem{.code = "deviceLimit", .detail = "d", .status = 409, .requestId = "r-2"}},
      {404, R"({"code":7})", std::nullopt},  // not a problem document
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    transport.reply(row.status, row.body);
    const auto failure = errorOf<HTTPFailure>(run(data("/api/v1/me")));
    EXPECT_EQ(failure.status, row.status);
    EXPECT_EQ(failure.problem, row.problem);
  }
}

TEST_F(APIClientTest, DecodesRecordsAndArraysAndPassesDecodingErrorsOn) {
  transport.reply(200, R"([{"id":"l1","name":"Oslo","allowed":true,"available":false}])");
  auto locations = run(client.request<std::vector<Location>>("/api/v1/locations", "GET",
                                                             std::nullopt, std::nullopt, true));
  ASSERT_EQ(locations.result().size(), 1u);
  EXPECT_EQ(locations.result()[0].name, "Oslo");

  // A 204 with no body yields empty bytes from data, but decoding a Customer from nothing fails
  // with JSONDecodingError.
  transport.reply(204, "");
  EXPECT_TRUE(run(data("/api/v1/me")).result().empty());
  transport.reply(204, "");
  auto customer =
      run(client.request<Customer>("/api/v1/me", "GET", std::nullopt, std::nullopt, true));
  errorOf<JSONDecodingError>(customer);
}

TEST_F(APIClientTest, PassesTransportErrorsOnAndDropsAReplyThatArrivesAfterCancellation) {
  transport.fail(std::make_exception_ptr(std::runtime_error("connection reset")));
  EXPECT_STREQ(errorOf<std::runtime_error>(run(data("/api/v1/me"))).what(), "connection reset");

  TaskHandle<Bytes> handle;
  // The reply comes back after the cancel, yet the request must still end with CancellationError
  // and not with the reply's bytes.
  transport.respond([&handle](const URLRequest&) {
    handle.cancel();  // the reply still arrives: the transport ignored the cancellation
    return HTTPResponse{Bytes{'{', '}'}, 200};
  });
  handle = spawn(executor, data("/api/v1/me"));
  executor.runUntilIdle();
  errorOf<CancellationError>(handle);
}

TEST_F(APIClientTest, WaitForOperationPollsAtOnceThenAfterGrowingJitteredDelays) {
  std::vector<std::string> statuses(9, "PENDING");
  statuses.push_back("SUCCEEDED");
  answerPolls(statuses, R"(,"connectionId":"c-1")");
  // run sends the first poll at uptime 0. The nine base sleeps add up to about 27.6 s, and at most
  // 2.7 s of jitter brings that to under 30.3 s, well inside 100 s.
  auto handle = run(client.waitForOperation(kOperationId));
  executor.advance(100s);

  ASSERT_EQ(pollTimes.size(), 10u);
  EXPECT_EQ(handle.result().connectionId, "c-1");
  EXPECT_EQ(pollTimes[0], 0ns);
  // The base delay starts at 1 s and grows by 1.3 each time, capped at 5 s: 1.3^6 = 4.826809, and
  // the next, 6.27, is capped. Each gap may exceed its base by up to 0.3 s of jitter, with 1e-6
  // allowed for rounding.
  const double sleeps[] = {1.0, 1.3, 1.69, 2.197, 2.8561, 3.71293, 4.826809, 5.0, 5.0};
  for (std::size_t i = 1; i < pollTimes.size(); ++i) {
    const double gap = std::chrono::duration<double>(pollTimes[i] - pollTimes[i - 1]).count();
    EXPECT_GE(gap, sleeps[i - 1] - 1e-6) << "sleep " << i;
    EXPECT_LE(gap, sleeps[i - 1] + 0.3 + 1e-6) << "sleep " << i;
  }
  for (const auto& sent : transport.requests) {
    EXPECT_EQ(sent.url->absoluteString(),
              Environment::apiBaseURL().absoluteString() + "/api/v1/operations/" + kOperationId);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.body, std::nullopt);
    EXPECT_EQ(sent.headerFields.at("Authorization"), "Bearer tok-1");
  }
}

TEST_F(APIClientTest, WaitForOperationTimesOutAfter150SecondsOfUptimeWithoutPollingLate) {
  answerPolls({"PENDING"});
  auto handle = run(client.waitForOperation(kOperationId));
  // Just short of 150 s of uptime the wait is still running. Moving the wall clock back an hour
  // changes nothing, so the deadline follows uptime. Then 5.3 s more, the longest sleep with its
  // jitter, must end it.
  executor.advance(150s - 1ns);
  EXPECT_FALSE(handle.isDone());
  executor.jumpWallClock(-1h);  // the wall clock plays no part
  executor.advance(5300ms + 1ns);

  EXPECT_EQ(errorOf<ClientError>(handle).errorCase(), ClientError::operationTimedOut);
  ASSERT_FALSE(pollTimes.empty());
  EXPECT_LT(pollTimes.back(), 150s);
  // The last poll fell inside the deadline and within one sleep of it, and no timer is left
  // behind.
  EXPECT_GT(pollTimes.back(), 150s - 5300ms);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(APIClientTest, WaitForOperationJudgesEachReply) {
  // The reply must echo the id exactly as it was asked for, case included, as the first two rows
  // show.
  const std::string upper = "5F0C8A4E-2B7D-4C1A-9E3F-0A1B2C3D4E5F";
  struct Row {
    std::string name;
    std::string id;
    int status;
    std::string body;
    std::optional<ClientError::Case> error{};
    std::optional<int> failure{};
    std::optional<std::string> failureCode{};
  };
  const Row rows[] = {
      {"upper-case id echoed", upper, 200, operationJSON(upper, "SUCCEEDED")},
      {"upper-case id answered in lower case", upper, 200, operationJSON(kOperationId, "SUCCEEDED"),
       ClientError::invalidResponse},
      {"reply for another operation", kOperationId, 200,
       operationJSON("00000000-0000-0000-0000-000000000000", "SUCCEEDED"),
       ClientError::invalidResponse},
      {"unknown status", kOperationId, 200, operationJSON(kOperationId, "succeeded"),
       ClientError::invalidResponse},
      {"FAILED with a code", kOperationId, 200,
       operationJSON(kOperationId, "FAILED", R"(,"errorCode":"locationFull")"), std::nullopt, 409,
       "locationFull"},
      {"FAILED without a code", kOperationId, 200, operationJSON(kOperationId, "FAILED"),
       std::nullopt, 409, std::nullopt},
      {"error reply, not retried", kOperationId, 503, "", std::nullopt, 503, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    transport.requests.clear();
    transport.reply(row.status, row.body);
    auto handle = run(client.waitForOperation(row.id));
    ASSERT_TRUE(handle.isDone());
    // Every row ends after exactly one request: success, a mismatched or unknown reply, FAILED and
    // an error status are all final, with no retry.
    EXPECT_EQ(transport.requests.size(), 1u);
    EXPECT_EQ(transport.requests[0].url->path(), "/api/v1/operations/" + row.id);
    if (row.error) {
      EXPECT_EQ(errorOf<ClientError>(handle).errorCase(), *row.error);
    } else if (row.failure) {
      const auto failure = errorOf<HTTPFailure>(handle);
      EXPECT_EQ(failure.status, *row.failure);
      // FAILED is reported as an HTTPFailure with status 409 and a problem carrying only the
      // errorCode, when there is one.
      if (row.failure == 409) {
        EXPECT_EQ(failure.problem, (Problem{.code = row.failureCode, .status = 409}));
      }
    } else {
      EXPECT_EQ(handle.result().id, row.id);
    }
  }
}

TEST_F(APIClientTest, WaitForOperationRefusesAnIdThatIsNotAUUIDWithoutARequest) {
  // Covers an empty id, a name, hex without hyphens, a non-hex 'g', and a path segment.
  for (const std::string id : {"", "op-1", "5f0c8a4e2b7d4c1a9e3f0a1b2c3d4e5f",
                               "5f0c8a4e-2b7d-4c1a-9e3f-0a1b2c3d4e5g", "../me"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(errorOf<ClientError>(run(client.waitForOperation(id))).errorCase(),
              ClientError::invalidResponse);
  }
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(APIClientTest, CancellingWaitForOperationDuringASleepEndsItAtOnce) {
  answerPolls({"PENDING"});
  auto handle = run(client.waitForOperation(kOperationId));
  // Cancelled 500 ms into the first sleep, which is at least 1 s long: only the first poll was
  // sent, and the sleep's timer is gone.
  executor.advance(500ms);
  handle.cancel();
  executor.runUntilIdle();
  errorOf<CancellationError>(handle);
  EXPECT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

}  // namespace
}  // namespace vz
