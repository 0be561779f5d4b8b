/*
 * Checks the sign-in client against a fake identity server on a hand-driven executor. The fixture
 * wires one transport, a server answering on it, an in-memory store and a session, starts async
 * operations with spawn and then moves the executor's clock itself, so requests given latency can
 * be cut off mid-flight by resets, cancels or other sign-ins. describe turns each outcome into a
 * short name, so every table row compares one string. The plain tests cover the stored record and
 * the token-reply and form encodings; the fixture tests cover discovery, ID-token verification,
 * password sign-in, shared refreshes, restore, reset, end-session addresses and keeping planted
 * secrets out of errors and logs.
 */
#include "app/auth/authentication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/auth/credentials.h"
#include "app/auth/form_body.h"
#include "app/platform/logger.h"
#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_failure.h"
#include "core/json.h"
#include "tests/auth/fake_identity_server.h"
#include "tests/support/in_memory_secret_store.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using testing::FakeIdentityServer;
using testing::Json;

// Key of the session's record in the store; tests seed items under it and decode what the session
// wrote there.
constexpr char kAccount[] = "credentials";

// Byte-for-byte copies between Bytes and std::string, with no change of encoding, so bodies can be
// compared as text.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The error a finished task failed with, as an exception_ptr (none when it succeeded).
template <class T>
std::exception_ptr failure(const TaskHandle<T>& handle) {
  // Every caller drains the executor first, so a handle still pending here is itself a test
  // failure.
  EXPECT_TRUE(handle.isDone());
  try {
    // result() rethrows the task's error; the value is thrown away because only the error matters
    // here.
    handle.result();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The ClientError case name, "HTTPFailure <status>", or the exception's own name.
std::string describe(std::exception_ptr error) {
  // A null pointer stands for success, so tables can list "success" next to error names.
  if (!error) return "success";
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return std::string(e.rawValue());
  } catch (const HTTPFailure& e) {
    // For example, status 503 with no decoded problem gives "HTTPFailure 503"; the suffix appears
    // only when a problem body was read.
    return "HTTPFailure " + std::to_string(e.status) + (e.problem ? " with problem" : "");
  } catch (const JSONDecodingError&) {
    return "JSONDecodingError";
  } catch (const CancellationError&) {
    return "CancellationError";
  } catch (const std::exception& e) {
    // The "other: " prefix lets a row match errors that carry no case name of their own by prefix
    // alone, as the unsigned-token row does.
    return std::string("other: ") + e.what();
  }
}

// Members are built in declaration order, so the transport exists before the server that answers
// on it, and both the transport and the store exist before the session made from them.
class AuthenticationTest : public ::testing::Test {
 protected:
  // Resetting and then draining lets tasks woken by the reset finish before the members they use
  // are destroyed. auth may already be null when a test dropped its pointer.
  ~AuthenticationTest() override {
    if (auth) auth->resetSession();
    executor.runUntilIdle();
  }

  double now() const {
    // Wall time as fractional seconds since the epoch, the form server.claims and tokenReply take
    // for issue times.
    return std::chrono::duration<double>(executor.wallNow().time_since_epoch()).count();
  }

  template <class T>
  TaskHandle<T> run(Task<T> task) {
    // With no latency set, draining runs a task to its end; with latency, the task can still be
    // pending afterwards, which the forced-refresh test relies on.
    auto handle = spawn(executor, std::move(task));
    executor.runUntilIdle();
    return handle;
  }

  // A session signed in as "user-1" with the given expiry, kept in memory.
  void adopt(std::chrono::seconds left, bool remember = false,
             std::optional<SavedLogin> saved = std::nullopt) {
    // Discovery comes first because verifying an ID token needs it. A failed ASSERT here ends only
    // this helper, not the calling test.
    ASSERT_EQ(describe(failure(run(auth->loadDiscovery()))), "success");
    // Fields in order: subject, session ID, access token, refresh token, an ID token the fake
    // server signs for user-1, expiry, browserSession and the saved login.
    Credentials c{"user-1",
                  "sid-1",
                  "access-0",
                  "refresh-0",
                  server.sign(server.claims("user-1", now())),
                  executor.wallNow() + left,
                  false,
                  std::move(saved)};
    // Restoring forces a refresh, so the current token handler is saved, replies are answered for
    // that refresh only, and the saved copy is put back afterwards.
    if (remember) {
      // Restoring is the one way to a remembered session without a sign-in.
      const auto token = server.token;
      answerRefreshes();
      store->setItems({{kAccount, JSON::makeEncoder().encodeBytes(c)}});
      ASSERT_EQ(describe(failure(run(auth->restore()))), "success");
      // The saved std::function holds its own copy of the counter, so a handler set by
      // answerRefreshes before adopt still gives "access-1" on its first call.
      server.token = token;
    }
    // Replaces whatever restore refreshed to with c, so every test starts from access-0/refresh-0
    // whether or not the login is remembered.
    auth->storeCredentials(c);
    // Clearing the traffic logs makes each test count only its own requests and token bodies.
    transport.requests.clear();
    server.tokenBodies.clear();
  }

  // Answers refreshes with a new pair "access-N"/"refresh-N" and an ID token for `subject`.
  void answerRefreshes(std::string subject = "user-1") {
    // n counts this handler's calls: the first refresh gets access-1/refresh-1, the second
    // access-2/refresh-2. The lambda captures this, so it must not outlive the fixture.
    server.token = [this, subject, n = 0](const URLRequest&) mutable {
      ++n;
      return FakeIdentityServer::json(
          200, server.tokenReply("access-" + std::to_string(n), "refresh-" + std::to_string(n),
                                 subject, now()));
    };
  }

  ManualExecutor executor;
  FakeHTTPTransport transport;
  FakeIdentityServer server{transport};
  // Shared, so a session made for a single table row can use the same store as the fixture's own
  // session.
  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  // Made as a shared_ptr; a later test shows the session's pending operations keep it alive after
  // this pointer is dropped.
  std::shared_ptr<Authentication> auth = Authentication::make(transport, store);
};

// --- Records ------------------------------------------------------------------------------

TEST(CredentialsTest, StoredRecordHasSortedKeysAndReadsBack) {
  const Credentials c{"user-1", "sid-1",
                      "at",     "rt",
                      "it",     Date(std::chrono::seconds(1'800'000'000)),
                      false,    SavedLogin{"a@example.test", " pass "}};
  // Keys come out in sorted order and the expiry as whole-second UTC text; decoding that text
  // gives back an equal record.
  const std::string stored = JSON::makeEncoder().encode(c);
  EXPECT_EQ(stored,
            R"({"accessToken":"at","browserSession":false,"expiresAt":"2027-01-15T08:00:00Z",)"
            R"("idToken":"it","refreshToken":"rt","savedLogin":{"password":" pass ",)"
            R"("username":"a@example.test"},"sessionID":"sid-1","subject":"user-1"})");
  EXPECT_EQ(JSON::makeDecoder().decode<Credentials>(stored), c);

  // Absent optional members decode to nullopt and the unknown "extra" is skipped; re-encoding
  // leaves the absent members out rather than writing null, and prints the expiry with no
  // fraction.
  const auto minimal = JSON::makeDecoder().decode<Credentials>(
      R"({"accessToken":"at","expiresAt":"2027-01-15T08:00:00.250Z","idToken":"it",)"
      R"("refreshToken":"rt","subject":"s","extra":1})");
  EXPECT_FALSE(minimal.browserSession.has_value());
  EXPECT_FALSE(minimal.savedLogin.has_value());
  EXPECT_FALSE(minimal.sessionID.has_value());
  EXPECT_EQ(JSON::makeEncoder().encode(minimal),
            R"({"accessToken":"at","expiresAt":"2027-01-15T08:00:00Z","idToken":"it",)"
            R"("refreshToken":"rt","subject":"s"})");
}

TEST(TokenResponseTest, DecodesByItsMemberRules) {
  struct Row {
    const char* name;
    const char* body;
    bool decodes;
  };
  // Access and refresh tokens are required and id_token is optional; types are strict, so a quoted
  // number or a numeric token fails, while unknown members are ignored.
  const Row rows[] = {
      {"complete", R"({"access_token":"a","refresh_token":"r","id_token":"i","expires_in":300})",
       true},
      {"without id_token", R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", true},
      {"with other members", R"({"access_token":"a","refresh_token":"r","expires_in":3,"x":[]})",
       true},
      {"without refresh_token", R"({"access_token":"a","expires_in":300})", false},
      {"without access_token", R"({"refresh_token":"r","expires_in":300})", false},
      {"expires_in as a string", R"({"access_token":"a","refresh_token":"r","expires_in":"300"})",
       false},
      {"id_token as a number",
       R"({"access_token":"a","refresh_token":"r","id_token":1,"expires_in":3})", false},
      {"not an object", R"(["a"])", false},
      {"not JSON", "access_token=a", false},
  };
  for (const Row& row : rows) {
    if (row.decodes) {
      EXPECT_NO_THROW(TokenResponse::decode(bytes(row.body))) << row.name;
    } else {
      EXPECT_THROW(TokenResponse::decode(bytes(row.body)), JSONDecodingError) << row.name;
    }
  }
  // The second row, with lifetime 1.5, shows a fractional lifetime is kept as a double rather than
  // rounded.
  const auto reply = TokenResponse::decode(bytes(rows[1].body));
  EXPECT_FALSE(reply.idToken.has_value());
  EXPECT_EQ(reply.expiresIn, 1.5);
}

TEST(FormBodyTest, EncodesValuesAsQueryValuesAndPlusAsPercent2B) {
  struct Row {
    const char* value;
    const char* encoded;
  };
  // Unreserved and sub-delimiter characters pass through; '+' becomes %2B so the server cannot
  // read it as a space, a space becomes %20 rather than '+', and other bytes are uppercase %XX per
  // UTF-8 byte.
  const Row rows[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"-._~!$'()*,;=:@/?", "-._~!$'()*,;=:@/?"},
      {"a+b c", "a%2Bb%20c"},
      {"&%#\"<>[]\\^`{|}", "%26%25%23%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"\t\n\x7f", "%09%0A%7F"},
      {"ü€", "%C3%BC%E2%82%AC"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(text(FormBody::encode({{"v", row.value}})), std::string("v=") + row.encoded)
        << row.value;
  }
  // Pairs keep their given order, are joined with '&', and an empty value still writes "name=".
  EXPECT_EQ(text(FormBody::encode({{"a", "1"}, {"b", ""}, {"c", "x y"}})), "a=1&b=&c=x%20y");
}

// --- Discovery and verification -----------------------------------------------------------

TEST_F(AuthenticationTest, DiscoveryIsKeptOnlyWhenRecordAndDocumentPassTheirChecks) {
  struct Row {
    const char* name;
    std::function<void(FakeIdentityServer&)> change;
    std::string expected;
    int discoveryFetches;
  };
  // A discoveryFetches of 0 shows the identity record is checked before the discovery document is
  // fetched. 304 and 204 are refused as invalidIdentity rather than passed on as HTTP failures,
  // and a missing jwks_uri is a decoding error.
  const std::vector<Row> rows = {
      {"another client id", [](auto& s) { s.identity["desktopClientId"] = "other"; },
       "invalidIdentity", 0},
      {"another issuer",
       [](auto& s) { s.identity["issuer"] = "https://evil.test/realms/tavixvpn"; },
       "invalidIdentity", 0},
      {"discovery answers 304", [](auto& s) { s.discoveryStatus = 304; }, "invalidIdentity", 1},
      {"discovery answers 204", [](auto& s) { s.discoveryStatus = 204; }, "invalidIdentity", 1},
      {"token endpoint on another host",
       [](auto& s) { s.discovery["token_endpoint"] = "https://evil.test/realms/tavixvpn/token"; },
       "invalidIdentity", 1},
      {"discovery without jwks_uri", [](auto& s) { s.discovery.erase("jwks_uri"); },
       "JSONDecodingError", 1},
  };
  ASSERT_EQ(describe(failure(run(auth->loadDiscovery()))), "success");
  const Discovery first = *auth->discovery();
  for (const Row& row : rows) {
    // A fresh transport and server per row, so one row's changes and fetch counts never reach
    // another.
    FakeHTTPTransport rowTransport;
    FakeIdentityServer rowServer(rowTransport);
    row.change(rowServer);
    auto session = Authentication::make(rowTransport, store);
    EXPECT_EQ(describe(failure(run(session->loadDiscovery()))), row.expected) << row.name;
    EXPECT_EQ(rowServer.discoveryFetches, row.discoveryFetches) << row.name;
    // Whatever check fails, the new session ends with no discovery at all.
    EXPECT_FALSE(session->discovery().has_value()) << row.name;
  }

  // A failed reload keeps the earlier document.
  server.discovery["jwks_uri"] = "https://evil.test/realms/tavixvpn/certs";
  EXPECT_EQ(describe(failure(run(auth->loadDiscovery()))), "invalidIdentity");
  ASSERT_TRUE(auth->discovery().has_value());
  EXPECT_EQ(auth->discovery()->jwksURI, first.jwksURI);
}

TEST_F(AuthenticationTest, IdentityRecordFailurePassesOnAsHTTPFailure) {
  // The handler answers every request, so the very first one, the identity record, fails; its
  // status is passed on as HTTPFailure rather than turned into invalidIdentity.
  transport.respond([](const URLRequest&) { return HTTPResponse{bytes("down"), 503}; });
  EXPECT_EQ(describe(failure(run(auth->loadDiscovery()))), "HTTPFailure 503");
}

TEST_F(AuthenticationTest, VerificationNeedsDiscoveryAndFetchesTheKeySetEveryTime) {
  const std::string token = server.sign(server.claims("user-1", now()));
  // Without discovery, verification fails before any request is sent.
  EXPECT_EQ(describe(failure(run(auth->verifyIdentityToken(token, {}, {})))), "invalidIdentity");
  EXPECT_TRUE(transport.requests.empty());

  ASSERT_EQ(describe(failure(run(auth->loadDiscovery()))), "success");
  // The third argument is the expected subject; an empty one skips that check.
  auto first = run(auth->verifyIdentityToken(token, {}, std::string("user-1")));
  auto second = run(auth->verifyIdentityToken(token, {}, {}));
  ASSERT_EQ(describe(failure(second)), "success");
  EXPECT_EQ(first.result().subject, "user-1");
  EXPECT_EQ(first.result().sessionID, "sid-user-1");
  // Two verifications, two key-set fetches: nothing is cached between calls.
  EXPECT_EQ(server.keySetFetches, 2);

  EXPECT_EQ(describe(failure(run(auth->verifyIdentityToken(token, {}, std::string("user-2"))))),
            "invalidIdentity");
  // A failing key-set fetch surfaces as invalidIdentity, not as HTTPFailure 500.
  server.keySetStatus = 500;
  EXPECT_EQ(describe(failure(run(auth->verifyIdentityToken(token, {}, {})))), "invalidIdentity");
}

// --- Password sign-in ---------------------------------------------------------------------

TEST_F(AuthenticationTest, PasswordSignInSendsTheFormByteForByteAndRemembersTheLogin) {
  answerRefreshes("user-7");
  store->setItems({{kAccount, bytes("old")}});
  // The username is trimmed of surrounding spaces, tabs and newlines, while the password and the
  // one-time code are sent as given.
  auto handle = run(auth->signIn(" \t a+b@example.test \n", "p+ss w&rd", "12 34", true));
  ASSERT_EQ(describe(failure(handle)), "success");

  ASSERT_EQ(server.tokenBodies.size(), 1u);
  // Fields go in a fixed order, grant_type, client_id, scope, username, password, totp, and '+', '
  // ' and '&' inside values are percent-encoded.
  EXPECT_EQ(server.tokenBodies[0],
            "grant_type=password&client_id=tavixvpn-desktop&scope=openid%20profile%20email&"
            "username=a%2Bb@example.test&password=p%2Bss%20w%26rd&totp=12%2034");
  // One more request follows the token POST, so the POST is read second from the end.
  const URLRequest& sent = transport.requests.at(transport.requests.size() - 2);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(
      sent.headerFields,
      (std::map<std::string, std::string>{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(sent.timeout, 60s);

  EXPECT_EQ(auth->subject(), "user-7");
  EXPECT_TRUE(auth->remembersLogin());
  const auto stored = JSON::makeDecoder().decode<Credentials>(store->items().at(kAccount));
  EXPECT_EQ(stored, *auth->credentials());
  EXPECT_EQ(stored.savedLogin, (SavedLogin{"a+b@example.test", "p+ss w&rd"}));
  EXPECT_EQ(stored.browserSession, false);
  EXPECT_EQ(stored.sessionID, "sid-user-7");
  EXPECT_EQ(stored.accessToken, "access-1");
  // No latency is set, so no time passes between receipt and this check: the expiry is the wall
  // clock plus the reply's 300-second lifetime.
  EXPECT_EQ(stored.expiresAt, executor.wallNow() + 300s);
}

TEST_F(AuthenticationTest, PasswordSignInWithoutRememberingStoresNothingAndDropsTheOldItem) {
  answerRefreshes();
  store->setItems({{kAccount, bytes("old")}});
  // An empty one-time code leaves the totp field out of the form altogether.
  ASSERT_EQ(describe(failure(run(auth->signIn("u@example.test", "pw", "", false)))), "success");
  EXPECT_EQ(server.tokenBodies.at(0),
            "grant_type=password&client_id=tavixvpn-desktop&scope=openid%20profile%20email&"
            "username=u@example.test&password=pw");
  // Declining to remember removes even the item stored beforehand.
  EXPECT_TRUE(store->items().empty());
  EXPECT_FALSE(auth->credentials()->savedLogin.has_value());
  EXPECT_FALSE(auth->remembersLogin());
}

TEST_F(AuthenticationTest, PasswordSignInRefusesEmptyInputBeforeAnythingChanges) {
  adopt(600s);
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {" \n\xC2\xA0", "pw"}, {"u@example.test", ""}}) {
    EXPECT_EQ(describe(failure(run(auth->signIn(user, password, "", true)))), "invalidCredentials");
  }
  // Refused before discovery or any token request, and the session adopted earlier stays signed
  // in.
  EXPECT_TRUE(transport.requests.empty());
  EXPECT_EQ(auth->subject(), "user-1");
}

TEST_F(AuthenticationTest, RefusedPasswordGrantMapsByErrorCodeThenStatus) {
  struct Row {
    int status;
    std::string body;
    std::string expected;
  };
  // The error code is tried first, then the status: invalid_grant means wrong credentials even
  // under 429, while client or grant-type refusals mean native sign-in is off. A 429 with any
  // other body, even non-JSON, is rate limiting. Error bodies with extra members or a null
  // description are not read as grant errors and fall back to HTTPFailure.
  const Row rows[] = {
      {400, R"({"error":"invalid_grant","error_description":"Account is not fully set up"})",
       "accountSetupRequired"},
      {400, R"({"error":"invalid_grant"})", "invalidCredentials"},
      {401, R"({"error":"invalid_grant","error_description":"Invalid user credentials"})",
       "invalidCredentials"},
      {401, R"({"error":"invalid_client"})", "nativeLoginUnavailable"},
      {400, R"({"error":"unauthorized_client","error_description":"x"})", "nativeLoginUnavailable"},
      {400, R"({"error":"unsupported_grant_type"})", "nativeLoginUnavailable"},
      {400, R"({"error":"invalid_grant","retry":3})", "HTTPFailure 400"},
      {400, R"({"error":"invalid_grant","error_description":null})", "HTTPFailure 400"},
      {429, R"({"error":"slow_down"})", "loginRateLimited"},
      {429, R"({"error":"invalid_grant"})", "invalidCredentials"},
      {429, "Too many", "loginRateLimited"},
      {400, R"({"error":"invalid_request"})", "HTTPFailure 400"},
      {403, R"(["invalid_grant"])", "HTTPFailure 403"},
      {500, "", "HTTPFailure 500"},
      {201, R"({"detail":"x"})", "HTTPFailure 201"},
  };
  for (const Row& row : rows) {
    server.token = [&row](const URLRequest&) { return HTTPResponse{bytes(row.body), row.status}; };
    // Reseeded for each row, so the emptiness check below shows this row's failure cleared it.
    store->setItems({{kAccount, bytes("old")}});
    EXPECT_EQ(describe(failure(run(auth->signIn("u@example.test", "pw", "", true)))), row.expected)
        << row.status << " " << row.body;
    // The sign-in began with a reset: a failure leaves the user signed out.
    EXPECT_FALSE(auth->credentials().has_value());
    EXPECT_TRUE(store->items().empty());
  }
}

TEST_F(AuthenticationTest, PasswordGrantReplyMustCarryEveryTokenAndAPositiveLifetime) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // A password grant must bring an ID token, a positive lifetime and non-empty tokens. A missing
  // refresh token fails earlier, while decoding, and a bad signature fails in the verifier with an
  // error of its own.
  const std::vector<Row> rows = {
      {"no id_token", [](Json& r) { r.erase("id_token"); }, "invalidIdentity"},
      {"expires_in 0", [](Json& r) { r["expires_in"] = 0; }, "invalidIdentity"},
      {"expires_in negative", [](Json& r) { r["expires_in"] = -5; }, "invalidIdentity"},
      {"empty access token", [](Json& r) { r["access_token"] = ""; }, "invalidIdentity"},
      {"empty refresh token", [](Json& r) { r["refresh_token"] = ""; }, "invalidIdentity"},
      {"no refresh token", [](Json& r) { r.erase("refresh_token"); }, "JSONDecodingError"},
      {"unsigned id token",
       [](Json& r) {
         std::string t = r["id_token"];
         // Keeps the header and payload up to the last '.', and swaps the signature for one that
         // cannot verify.
         r["id_token"] = t.substr(0, t.rfind('.') + 1) + "AAAA";
       },
       "other: RS256 signature does not verify"},
  };
  for (const Row& row : rows) {
    server.token = [&](const URLRequest&) {
      Json reply = server.tokenReply("a", "r", "user-1", now());
      row.change(reply);
      return FakeIdentityServer::json(200, reply);
    };
    const auto error = describe(failure(run(auth->signIn("u@example.test", "pw", "", false))));
    if (row.expected.rfind("other", 0) == 0) {
      EXPECT_THAT(error, ::testing::StartsWith("other")) << row.name;
    } else {
      EXPECT_EQ(error, row.expected) << row.name;
    }
    EXPECT_FALSE(auth->credentials().has_value()) << row.name;
  }
}

TEST_F(AuthenticationTest, HugeLifetimeIsCutInsteadOfOverflowingTheClock) {
  server.token = [this](const URLRequest&) {
    // A lifetime of 1e300 seconds would overflow the clock's arithmetic if taken as it is.
    return FakeIdentityServer::json(200, server.tokenReply("a", "r", "user-1", now(), 1e300));
  };
  ASSERT_EQ(describe(failure(run(auth->signIn("u@example.test", "pw", "", false)))), "success");
  // The lifetime is capped at 1,000,000,000 seconds, and the forced refresh, whose reply is just
  // as huge, is capped the same way.
  EXPECT_EQ(auth->credentials()->expiresAt,
            executor.wallNow() + std::chrono::seconds(1'000'000'000));
  ASSERT_EQ(describe(failure(run(auth->accessToken(true)))), "success");
  EXPECT_EQ(auth->credentials()->expiresAt,
            executor.wallNow() + std::chrono::seconds(1'000'000'000));
}

TEST_F(AuthenticationTest, ResetDuringPasswordSignInGivesSessionChangedAndStoresNothing) {
  answerRefreshes();
  transport.latency = 1s;
  auto handle = spawn(executor, auth->signIn("u@example.test", "pw", "", true));
  // Past discovery (two requests), while the token request is on the wire.
  executor.runUntilIdle();
  // At 1 s per request, 2 s finishes the two discovery requests, so the third, the token POST, is
  // in flight when the reset comes.
  executor.advance(2s);
  ASSERT_EQ(transport.requests.size(), 3u);
  ASSERT_EQ(transport.requests[2].url->absoluteString(), FakeIdentityServer::tokenEndpoint());
  auth->resetSession();
  executor.advance(5s);
  // The grant's reply comes back after the reset, so it is dropped, and although remembering was
  // asked for, nothing is written.
  EXPECT_EQ(describe(failure(handle)), "sessionChanged");
  EXPECT_FALSE(auth->credentials().has_value());
  EXPECT_TRUE(store->items().empty());
}

TEST_F(AuthenticationTest, CancelledPasswordSignInFailsWithCancellation) {
  answerRefreshes();
  transport.latency = 1s;
  auto handle = spawn(executor, auth->signIn("u@example.test", "pw", "", false));
  executor.runUntilIdle();
  // Cancelled while the first discovery request is still in flight.
  handle.cancel();
  executor.advance(5s);
  EXPECT_EQ(describe(failure(handle)), "CancellationError");
  EXPECT_FALSE(auth->credentials().has_value());
}

// --- Access tokens and refresh ------------------------------------------------------------

TEST_F(AuthenticationTest, TokenWithMoreThanSixtySecondsLeftIsReturnedWithoutRequest) {
  answerRefreshes();
  adopt(61s);
  // 61 s left is more than the 60 s margin, so the stored token is returned and nothing is sent.
  EXPECT_EQ(run(auth->accessToken(false)).result(), "access-0");
  EXPECT_TRUE(transport.requests.empty());

  executor.jumpWallClock(1s);  // exactly 60 s left
  // At exactly 60 s a refresh runs; its form has no scope, only grant_type, client_id and the
  // refresh token.
  EXPECT_EQ(run(auth->accessToken(false)).result(), "access-1");
  EXPECT_EQ(server.tokenBodies,
            std::vector<std::string>{"grant_type=refresh_token&client_id=tavixvpn-desktop&"
                                     "refresh_token=refresh-0"});
  EXPECT_EQ(transport.requests[0].headerFields.at("Content-Type"),
            "application/x-www-form-urlencoded");
}

TEST_F(AuthenticationTest, ConcurrentCallersShareOneRefreshAndItsResult) {
  adopt(10s);
  transport.latency = 1s;
  for (const bool succeeds : {true, false}) {
    // Replies from answerRefreshes last 300 s, so a 300 s jump leaves every round's token expired
    // and needing a refresh.
    executor.jumpWallClock(300s);
    server.tokenBodies.clear();
    if (succeeds) {
      answerRefreshes();
    } else {
      server.token = [](const URLRequest&) { return HTTPResponse{{}, 500}; };
    }
    std::vector<TaskHandle<std::string>> callers;
    // Four callers, the last one forced, all wait on one refresh: one token request, one shared
    // result or error.
    for (int i = 0; i < 4; ++i) callers.push_back(spawn(executor, auth->accessToken(i == 3)));
    executor.runUntilIdle();
    executor.advance(10s);
    EXPECT_EQ(server.tokenBodies.size(), 1u) << succeeds;
    for (const auto& caller : callers) {
      if (succeeds) {
        ASSERT_EQ(describe(failure(caller)), "success");
        EXPECT_EQ(caller.result(), "access-1");
      } else {
        EXPECT_EQ(describe(failure(caller)), "HTTPFailure 500");
      }
    }
  }
  // The failure left the refreshed credentials as they were, so the next call tries again.
  EXPECT_EQ(auth->credentials()->accessToken, "access-1");
}

TEST_F(AuthenticationTest, ForcedRequestJoinsTheRunningRefresh) {
  answerRefreshes();
  adopt(10s);
  transport.latency = 2s;
  auto first = spawn(executor, auth->accessToken(false));
  executor.runUntilIdle();
  executor.advance(1s);
  // Started 1 s into a 2 s refresh, so the forced call joins it instead of starting another.
  auto forced = spawn(executor, auth->accessToken(true));
  executor.advance(5s);
  EXPECT_EQ(first.result(), "access-1");
  EXPECT_EQ(forced.result(), "access-1");
  EXPECT_EQ(server.tokenBodies.size(), 1u);

  // Without a running refresh, a forced request makes one even for a fresh token.
  EXPECT_EQ(run(auth->accessToken(true)).isDone(), false);
  executor.advance(5s);
  EXPECT_EQ(server.tokenBodies.size(), 2u);
}

TEST_F(AuthenticationTest, RefreshKeepsTheSessionFieldsAndRewritesTheRememberedItem) {
  adopt(10s, true, SavedLogin{"u@example.test", "pw"});
  const std::string oldIdToken = auth->credentials()->idToken;
  server.token = [this](const URLRequest&) {
    // The empty subject makes a reply with no ID token and a 90-second lifetime.
    return FakeIdentityServer::json(200, server.tokenReply("access-9", "refresh-9", "", now(), 90));
  };
  ASSERT_EQ(run(auth->accessToken(false)).result(), "access-9");
  const Credentials c = *auth->credentials();
  // A refresh replaces only the tokens and expiry; subject, session ID, browser flag and saved
  // login come through unchanged.
  EXPECT_EQ(c.subject, "user-1");
  EXPECT_EQ(c.sessionID, "sid-1");
  EXPECT_EQ(c.browserSession, false);
  EXPECT_EQ(c.savedLogin, (SavedLogin{"u@example.test", "pw"}));
  EXPECT_EQ(c.idToken, oldIdToken);  // the reply had none
  EXPECT_EQ(c.refreshToken, "refresh-9");
  EXPECT_EQ(c.expiresAt, executor.wallNow() + 90s);
  // The login is remembered, so the stored item is rewritten with the new refresh token.
  EXPECT_EQ(JSON::makeDecoder().decode<Credentials>(store->items().at(kAccount)).refreshToken,
            "refresh-9");
}

TEST_F(AuthenticationTest, RefreshRepliesThatFailLeaveOrResetTheSessionByTheirKind) {
  struct Row {
    const char* name;
    std::function<HTTPResponse(FakeIdentityServer&, double)> reply;
    std::string expected;
    bool signedOut;
  };
  // Only 400 and 401 from the refresh sign the user out and clear the store; other failures,
  // including a mismatched ID-token subject, keep the session and its old refresh token.
  const std::vector<Row> rows = {
      {"400",
       [](auto&, double) {
         return HTTPResponse{{}, 400};
       },
       "signInRequired", true},
      {"401",
       [](auto&, double) {
         return HTTPResponse{{}, 401};
       },
       "signInRequired", true},
      {"500",
       [](auto&, double) {
         return HTTPResponse{bytes("{}"), 500};
       },
       "HTTPFailure 500", false},
      {"204",
       [](auto&, double) {
         return HTTPResponse{{}, 204};
       },
       "HTTPFailure 204", false},
      {"expires_in 0",
       [](auto& s, double now) { return s.json(200, s.tokenReply("a", "r", "", now, 0)); },
       "invalidIdentity", false},
      {"empty refresh token",
       [](auto& s, double now) { return s.json(200, s.tokenReply("a", "", "", now)); },
       "invalidIdentity", false},
      {"ID token of another subject",
       [](auto& s, double now) { return s.json(200, s.tokenReply("a", "r", "user-2", now)); },
       "invalidIdentity", false},
      {"not JSON",
       [](auto&, double) {
         return HTTPResponse{bytes("<html>"), 200};
       },
       "JSONDecodingError", false},
  };
  for (const Row& row : rows) {
    // Adopted again each row, since a signing-out row leaves nothing to refresh.
    adopt(10s, true);
    server.token = [&](const URLRequest&) { return row.reply(server, now()); };
    EXPECT_EQ(describe(failure(run(auth->accessToken(false)))), row.expected) << row.name;
    EXPECT_EQ(!auth->credentials().has_value(), row.signedOut) << row.name;
    EXPECT_EQ(store->items().empty(), row.signedOut) << row.name;
    if (!row.signedOut) {
      EXPECT_EQ(auth->credentials()->refreshToken, "refresh-0") << row.name;
    }
  }
  // Signed out by the refusal: the next request fails at once.
  server.token = [](const URLRequest&) { return HTTPResponse{{}, 401}; };
  // The last row kept the session, so this call reaches the server, gets 401 and signs out; the
  // call after it fails without a request.
  EXPECT_EQ(describe(failure(run(auth->accessToken(false)))), "signInRequired");
  transport.requests.clear();
  EXPECT_EQ(describe(failure(run(auth->accessToken(false)))), "signInRequired");
  EXPECT_TRUE(transport.requests.empty());
}

TEST_F(AuthenticationTest, SignOutDuringRefreshDropsItsResult) {
  answerRefreshes();
  adopt(10s, true);
  transport.latency = 2s;
  auto starter = spawn(executor, auth->accessToken(false));
  auto joiner = spawn(executor, auth->accessToken(false));
  executor.runUntilIdle();
  executor.advance(1s);
  auth->resetSession();
  executor.advance(5s);
  // The caller that started the refresh sees sessionChanged, while the one that joined it sees
  // CancellationError.
  EXPECT_EQ(describe(failure(starter)), "sessionChanged");
  EXPECT_EQ(describe(failure(joiner)), "CancellationError");
  EXPECT_FALSE(auth->credentials().has_value());
  EXPECT_TRUE(store->items().empty());
}

TEST_F(AuthenticationTest, EpochMovedByAnotherSignInGivesSessionChanged) {
  answerRefreshes();
  adopt(10s);
  transport.latency = 2s;
  auto refresh = spawn(executor, auth->accessToken(false));
  executor.runUntilIdle();
  // A sign-in while the refresh is on the wire renews the epoch and cancels the refresh.
  transport.latency = 0s;
  // The sign-in moves the session to a new epoch while the refresh is still in flight.
  auto signIn = spawn(executor, auth->signIn("u@example.test", "pw", "", false));
  executor.advance(5s);
  EXPECT_EQ(describe(failure(refresh)), "sessionChanged");
  EXPECT_EQ(describe(failure(signIn)), "success");
  // The cancelled refresh never reached the token endpoint.
  EXPECT_EQ(server.tokenBodies.size(), 1u);
  // Only the sign-in's body was counted, and the handler's first call gives access-1, so the
  // cancelled refresh never used up a reply.
  EXPECT_EQ(auth->credentials()->accessToken, "access-1");
}

TEST_F(AuthenticationTest, ASessionDroppedByItsOwnerLivesUntilItsOperationsEnd) {
  answerRefreshes();
  adopt(10s);
  transport.latency = 2s;
  auto refresh = spawn(executor, auth->accessToken(false));
  auto signIn = spawn(executor, auth->signIn("u@example.test", "pw", "", false));
  executor.runUntilIdle();
  // Drops the test's only pointer mid-flight. Both operations still finish, so they keep the
  // session alive themselves, and the fixture's destructor then skips its reset because auth is
  // null.
  auth.reset();
  executor.advance(10s);
  EXPECT_EQ(describe(failure(refresh)), "sessionChanged");
  EXPECT_EQ(describe(failure(signIn)), "success");
}

TEST_F(AuthenticationTest, StoreFailureKeepsThePreviousCredentials) {
  answerRefreshes();
  adopt(10s, true);
  // With the store set to fail as here, the refreshed pair is not adopted: the error is
  // keychainFailure and the old access token stays in memory.
  store->setFailures({false, true, false});
  EXPECT_EQ(describe(failure(run(auth->accessToken(false)))), "keychainFailure");
  EXPECT_EQ(auth->credentials()->accessToken, "access-0");
}

// --- Restore, reset, end of session -------------------------------------------------------

TEST_F(AuthenticationTest, RestoreAdoptsTheStoredSessionAndRefreshesIt) {
  // An empty store gives false, with no request sent.
  EXPECT_FALSE(run(auth->restore()).result());
  EXPECT_TRUE(transport.requests.empty());

  answerRefreshes();
  const Credentials saved{"user-1",
                          {},
                          "at",
                          "rt-old",
                          server.sign(server.claims("user-1", now())),
                          executor.wallNow() + 3600s,
                          true,
                          {}};
  store->setItems({{kAccount, JSON::makeEncoder().encodeBytes(saved)}});
  auto restored = run(auth->restore());
  ASSERT_EQ(describe(failure(restored)), "success");
  EXPECT_TRUE(restored.result());
  EXPECT_TRUE(auth->remembersLogin());
  // A refresh is forced even though an hour is left; the stored item then holds its result.
  EXPECT_EQ(server.tokenBodies.size(), 1u);  // forced, although the token was fresh
  EXPECT_EQ(auth->credentials()->accessToken, "access-1");
  EXPECT_EQ(JSON::makeDecoder().decode<Credentials>(store->items().at(kAccount)).accessToken,
            "access-1");
}

TEST_F(AuthenticationTest, RestoreWithRevokedRefreshTokenUsesTheSavedLoginOnce) {
  for (const bool hasSavedLogin : {true, false}) {
    std::optional<SavedLogin> login;
    if (hasSavedLogin) login = SavedLogin{"u@example.test", "p+w"};
    const Credentials saved{"user-1", {},   "at", "revoked", "it", executor.wallNow() + 3600s,
                            false,    login};
    store->setItems({{kAccount, JSON::makeEncoder().encodeBytes(saved)}});
    server.tokenBodies.clear();
    server.token = [this](const URLRequest& r) {
      // Any refresh-token grant is refused with 400, as a revoked token would be; the password
      // grant succeeds.
      if (bodyText(*r.body).find("grant_type=refresh_token") == 0) return HTTPResponse{{}, 400};
      return FakeIdentityServer::json(200, server.tokenReply("a2", "r2", "user-1", now()));
    };
    auto restored = run(auth->restore());
    ASSERT_EQ(describe(failure(restored)), "success") << hasSavedLogin;
    EXPECT_EQ(restored.result(), hasSavedLogin);
    if (hasSavedLogin) {
      // With a saved login, restore falls back to one password grant with that login, encoding '+'
      // as %2B, and keeps remembering it.
      ASSERT_EQ(server.tokenBodies.size(), 2u);
      EXPECT_EQ(server.tokenBodies[1],
                "grant_type=password&client_id=tavixvpn-desktop&scope=openid%20profile%20email&"
                "username=u@example.test&password=p%2Bw");
      EXPECT_TRUE(auth->remembersLogin());
      EXPECT_EQ(JSON::makeDecoder().decode<Credentials>(store->items().at(kAccount)).savedLogin,
                login);
    } else {
      // Without a saved login, restore returns false, signs out and clears the store, yet does not
      // fail.
      EXPECT_EQ(server.tokenBodies.size(), 1u);
      EXPECT_FALSE(auth->credentials().has_value());
      EXPECT_TRUE(store->items().empty());
    }
  }
}

TEST_F(AuthenticationTest, RestoreOfAnUnreadableItemFailsAndLeavesIt) {
  for (const std::string& item :
       {std::string("{not json"),
        std::string(R"({"accessToken":"a","expiresAt":"15.01.2027","idToken":"i",)"
                    R"("refreshToken":"r","subject":"s"})")}) {
    store->setItems({{kAccount, bytes(item)}});
    const std::string error = describe(failure(run(auth->restore())));
    EXPECT_TRUE(error == "JSONDecodingError" || error == "invalidResponse") << error;
    // A failed restore leaves the stored item exactly as it was.
    EXPECT_EQ(text(store->items().at(kAccount)), item);
    EXPECT_FALSE(auth->credentials().has_value());
  }
  // Failing the store's first operation here makes restore fail with keychainFailure.
  store->setFailures({true, false, false});
  EXPECT_EQ(describe(failure(run(auth->restore()))), "keychainFailure");
}

TEST_F(AuthenticationTest, ResetForgetsEverythingAndThrowsTheStoreErrorAfterwards) {
  adopt(600s, true);
  store->setFailures({false, false, true});
  // The store error is thrown only after the in-memory session has been cleared; discovery
  // survives the reset.
  EXPECT_THROW(auth->resetSession(), ClientError);
  EXPECT_FALSE(auth->credentials().has_value());
  EXPECT_FALSE(auth->remembersLogin());
  EXPECT_TRUE(auth->discovery().has_value());
  // Cleared so the fixture's destructor, which resets again, does not throw.
  store->setFailures({});
}

TEST_F(AuthenticationTest, EndSessionAddressOnlyForBrowserSessions) {
  // Without an end-session endpoint in discovery there is no address.
  EXPECT_FALSE(auth->endSessionURL().has_value());
  server.discovery["end_session_endpoint"] = FakeIdentityServer::endSessionEndpoint() + "?x=1&y=2";
  ASSERT_EQ(describe(failure(run(auth->loadDiscovery()))), "success");
  // browserSession false: a password session gets no end-session address.
  Credentials c{"user-1", {}, "at", "rt", "h.e-_y.s", executor.wallNow() + 600s, false, {}};
  auth->storeCredentials(c);
  EXPECT_FALSE(auth->endSessionURL().has_value());
  for (const std::optional<bool> browser : {std::optional<bool>(true), std::optional<bool>()}) {
    c.browserSession = browser;
    auth->storeCredentials(c);
    ASSERT_TRUE(auth->endSessionURL().has_value());
    // The endpoint's own query "?x=1&y=2" is dropped and replaced by the ID-token hint and client
    // ID; a browser flag that is true or absent both give this address.
    EXPECT_EQ(auth->endSessionURL()->absoluteString(),
              FakeIdentityServer::endSessionEndpoint() +
                  "?id_token_hint=h.e-_y.s&client_id=tavixvpn-desktop");
  }
}

// --- Secrets stay out of errors and logs --------------------------------------------------

TEST_F(AuthenticationTest, NoSecretInAnyErrorTextOrLogLine) {
  const std::string password = "PlantedPassword+1";
  const std::string refreshToken = "PlantedRefreshToken";
  std::vector<std::string> lines;
  Logger::CaptureGuard capture(
      [&lines](const Logger::Line& line) { lines.push_back(line.message); });
  std::vector<std::string> texts;
  // Keeps only the what() text of failures that derive from std::exception; successes add nothing.
  const auto note = [&texts](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      texts.push_back(e.what());
    }
  };
  // Each status goes through three failing calls: a sign-in, a refresh answered with an error, and
  // a forced refresh whose ID token names another subject.
  for (const int status : {400, 401, 429, 500}) {
    server.token = [status, password](const URLRequest&) {
      return FakeIdentityServer::json(
          status, {{"error", "invalid_grant"}, {"error_description", "bad " + password}});
    };
    note(failure(run(auth->signIn("u@example.test", password, "", true))));
    adopt(10s, true, SavedLogin{"u@example.test", password});
    Credentials c = *auth->credentials();
    c.refreshToken = refreshToken;
    // Plants the refresh token in the session so the next refresh sends it and its error reply
    // echoes it back.
    auth->storeCredentials(c);
    server.token = [status, refreshToken](const URLRequest&) {
      return HTTPResponse{bytes(R"({"error":")" + refreshToken + "\"}"), status};
    };
    note(failure(run(auth->accessToken(false))));
    server.token = [this, refreshToken](const URLRequest&) {
      return FakeIdentityServer::json(200, server.tokenReply("a", refreshToken, "user-9", now()));
    };
    note(failure(run(auth->accessToken(true))));
  }
  // Four statuses times three calls gives 12 texts, so every call above must have failed.
  ASSERT_GE(texts.size(), 12u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(refreshToken), std::string::npos) << line;
  }
  for (const auto& what : texts) {
    EXPECT_EQ(what.find(password), std::string::npos) << what;
    EXPECT_EQ(what.find(refreshToken), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace vz
