// The browser sign-in on virtual time: a real loopback listener on port 43821, a scripted
// browser (the test's own HTTP requests to the listener) and scripted identity replies.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/auth/authentication.h"
#include "app/auth/loopback_redirect_listener.h"
#include "app/platform/logger.h"
#include "core/async/manual_executor.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/jose.h"
#include "core/json.h"
#include "tests/auth/fake_identity_server.h"
#include "tests/auth/loopback_client.h"
#include "tests/support/in_memory_secret_store.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using testing::FakeIdentityServer;
using testing::Json;
using testing::loopbackGet;

constexpr int kPort = 43821;
// The page is 72 characters long, which the success test checks through its "Content-Length: 72"
// header.
constexpr char kCompletePage[] =
    "<html><body>Authorization complete.<br> Return to the app.</body></html>";

// Records the addresses it is asked to open; opens nothing.
class RecordingOpener final : public URLOpener {
 public:
  // The mutex guards `opened`, because `opened()` reads the list through the same lock.
  bool open(const URL& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    // Setting `answer` to false makes the flow fail with browserUnavailable before it waits on the
    // listener.
    return answer;
  }
  std::mutex mutex;
  std::vector<URL> opened;
  bool answer = true;
};

class CountingActivator final : public AppActivator {
 public:
  // The success test expects exactly one activation after a completed sign-in.
  void activate() override { ++count; }
  int count = 0;
};

// The query items of `url` in order, decoded.
std::vector<std::pair<std::string, std::string>> queryOf(const URL& url) {
  // Items are split on '&', and each item is split at its first '='. Only the value is
  // percent-decoded. An empty query gives no items. An item with no '=' yields its whole text as
  // the name and, because `eq + 1` wraps to 0, also as the value: "a=b&c" gives ("a","b") and
  // ("c","c").
  std::vector<std::pair<std::string, std::string>> items;
  const std::string query = url.query().value_or("");
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const auto eq = item.find('=');
    items.emplace_back(item.substr(0, eq), percentDecode(item.substr(eq + 1)));
    start = end + 1;
  }
  return items;
}

// This reuses `queryOf` by parsing the body as the query of a throwaway URL. If a name repeats,
// the later value overwrites the earlier one.
std::map<std::string, std::string> formOf(const std::string& body) {
  std::map<std::string, std::string> fields;
  const URL url = *URL::parse("x:/?" + body);
  for (auto& [name, value] : queryOf(url)) fields[name] = value;
  return fields;
}

// The result is the text the tests compare against. A null pointer gives "success", a ClientError
// gives its raw case name, an OAuthError gives its message, and any other std::exception gives
// "other: " followed by its message.
std::string describe(std::exception_ptr error) {
  if (!error) return "success";
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return std::string(e.rawValue());
  } catch (const OAuthError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// The task is expected to be finished. Calling `result()` rethrows its failure, which is captured
// and returned. A null pointer means the task succeeded.
template <class T>
std::exception_ptr failure(const TaskHandle<T>& handle) {
  EXPECT_TRUE(handle.isDone());
  try {
    handle.result();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class BrowserSignInTest : public ::testing::Test {
 protected:
  // The exchange transport falls back to `exchangeReply`, which each test sets later. Until a test
  // sets it, every token request gets status 500.
  BrowserSignInTest() {
    auth->setActivator(activator);
    exchange.fallback = [this](const URLRequest& request) {
      return exchangeReply ? exchangeReply(request) : HTTPResponse{{}, 500};
    };
  }

  // The session is reset, and the executor then runs to idle so that whatever the reset schedules
  // runs while the fixture's members still exist.
  ~BrowserSignInTest() override {
    auth->resetSession();
    executor.runUntilIdle();
  }

  // Uses the executor's virtual wall clock in seconds since the epoch, so that the issued claims
  // and token times agree with the time the session checks them against.
  double now() const {
    return std::chrono::duration<double>(executor.wallNow().time_since_epoch()).count();
  }

  // Starts a browser sign-in and runs it until the browser was asked to open the page.
  TaskHandle<> start(bool remember = true) {
    // Running to idle takes the flow as far as opening the browser. The flow then waits for the
    // redirect, so the handle is not yet done.
    auto handle = spawn(executor, auth->registerWithBrowser(remember));
    executor.runUntilIdle();
    return handle;
  }

  // The authorization address's parameters (the last one opened).
  std::map<std::string, std::string> opened() {
    // Only the most recently opened address is read. After a second `start()` within one test,
    // this gives the new flow's parameters.
    std::lock_guard lock(opener->mutex);
    std::map<std::string, std::string> params;
    for (auto& [name, value] : queryOf(opener->opened.back())) params[name] = value;
    return params;
  }

  // Answers the code exchange with tokens for "user-5" carrying `nonce`.
  void answerExchange(const std::string& nonce, Json changes = Json::object()) {
    // A null value in `changes` removes that key from the reply, and any other value replaces it.
    // The ID token carries the flow's nonce, and the reply's 120-second lifetime is what sets
    // `expiresAt` in the success test.
    exchangeReply = [this, nonce, changes](const URLRequest&) {
      Json claims = server.claims("user-5", now());
      claims["nonce"] = nonce;
      Json reply = server.tokenReply("browser-access", "browser-refresh", "", now(), 120);
      reply["id_token"] = server.sign(claims);
      for (auto& [key, value] : changes.items()) {
        if (value.is_null()) {
          reply.erase(key);
        } else {
          reply[key] = value;
        }
      }
      return FakeIdentityServer::json(200, reply);
    };
  }

  // Sends the browser's request for `target` and runs the session until `handle` ends.
  std::optional<testing::LoopbackReply> redirect(const std::string& target, TaskHandle<>& handle) {
    // The browser's request is sent first, and only then is the executor run until the task ends.
    // The exchange and the session update happen on the executor.
    auto reply = loopbackGet(kPort, target);
    executor.runUntil([&] { return handle.isDone(); });
    return reply;
  }

  ManualExecutor executor;
  FakeHTTPTransport transport;
  FakeIdentityServer server{transport};
  // The code exchange has its own transport, separate from `transport`, so tests can check that
  // token requests for the browser flow never go through the main one.
  std::shared_ptr<FakeHTTPTransport> exchangeTransport = std::make_shared<FakeHTTPTransport>();
  FakeHTTPTransport& exchange = *exchangeTransport;
  // This is empty until a test sets it. The constructor's fallback then answers 500.
  std::function<HTTPResponse(const URLRequest&)> exchangeReply;
  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<CountingActivator> activator = std::make_shared<CountingActivator>();
  // `auth` is declared last, so it is built after the transports, store and opener it is given,
  // and it is destroyed before them.
  std::shared_ptr<Authentication> auth =
      Authentication::make(transport, store, {opener, exchangeTransport});
};

TEST_F(BrowserSignInTest, CompletesTheFlowAndSignsInAsABrowserSession) {
  auto handle = start(true);
  // A single sign-in opens exactly one address.
  ASSERT_EQ(opener->opened.size(), 1u);
  const URL& address = opener->opened[0];
  EXPECT_EQ(address.absoluteString().substr(0, address.absoluteString().find('?')),
            Environment::identityIssuer() + "/protocol/openid-connect/registrations");
  std::vector<std::string> names;
  for (auto& item : queryOf(address)) names.push_back(item.first);
  // The parameter order is checked as well as the parameter values.
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                             "state", "nonce", "code_challenge",
                                             "code_challenge_method"}));
  auto params = opened();
  EXPECT_EQ(params["response_type"], "code");
  EXPECT_EQ(params["client_id"], "tavixvpn-desktop");
  EXPECT_EQ(params["redirect_uri"], "http://127.0.0.1:43821/callback");
  EXPECT_EQ(params["scope"], "openid profile email");
  EXPECT_EQ(params["code_challenge_method"], "S256");
  // These three values are random per flow, so only their length and alphabet can be checked.
  for (const char* random : {"state", "nonce", "code_challenge"}) {
    EXPECT_EQ(params[random].size(), 43u) << random;  // 32 bytes, base64url without padding
    EXPECT_EQ(params[random].find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << random;
  }
  // Two independently drawn values must differ; equal ones would let one stand in for the other.
  EXPECT_NE(params["state"], params["nonce"]);
  EXPECT_TRUE(auth->browserSignInPending());

  // The reply is armed with the nonce from the opened address, so the ID token's nonce check
  // passes.
  answerExchange(params["nonce"]);
  const auto reply = redirect("/callback?code=the-code&state=" + params["state"], handle);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kCompletePage);
  EXPECT_THAT(reply->head, ::testing::HasSubstr("Content-Length: 72"));
  // The redirect's own reply comes back before the task's result is checked, so the browser sees
  // the completion page even while the exchange runs.
  ASSERT_EQ(describe(failure(handle)), "success");

  // The exchange went through its own transport, as a public client.
  ASSERT_EQ(exchange.requests.size(), 1u);
  const URLRequest& sent = exchange.requests[0];
  EXPECT_EQ(sent.url->absoluteString(), FakeIdentityServer::tokenEndpoint());
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.headerFields,
            (std::map<std::string, std::string>{
                {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}}));
  const std::string body = bodyText(*sent.body);
  const auto form = formOf(body);
  // The body is compared as exact text with fields in a fixed order. The verifier is random, so it
  // is taken from the form itself.
  EXPECT_EQ(body,
            "grant_type=authorization_code&redirect_uri=http://127.0.0.1:43821/callback&"
            "code=the-code&code_verifier=" +
                form.at("code_verifier") + "&client_id=tavixvpn-desktop");
  // With the "S256" method, the code challenge must equal the SHA-256 digest of the verifier sent
  // in the exchange. Decoding the challenge and hashing the verifier checks the two against each
  // other.
  const std::string verifier = form.at("code_verifier");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  EXPECT_EQ(*JOSE::base64URLDecode(params["code_challenge"]),
            Bytes(digest, digest + sizeof digest));
  // No request on the main transport may target the token endpoint; the exchange used only its own
  // transport.
  for (const auto& r : transport.requests) {
    EXPECT_NE(r.url->absoluteString(), FakeIdentityServer::tokenEndpoint());
  }

  const Credentials c = *auth->credentials();
  EXPECT_EQ(c.subject, "user-5");
  EXPECT_EQ(c.sessionID, "sid-user-5");
  EXPECT_EQ(c.accessToken, "browser-access");
  // The reply's 120 seconds are added to the virtual clock at the moment of the exchange.
  EXPECT_EQ(c.expiresAt, executor.wallNow() + 120s);
  // Because `remember` was true, the credentials are stored. They are marked as a browser session
  // and carry no saved login.
  const std::string stored = bodyText(store->items().at("credentials"));
  EXPECT_THAT(stored, ::testing::HasSubstr("\"browserSession\":true"));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("savedLogin")));
  EXPECT_TRUE(auth->endSessionURL().has_value());
  EXPECT_EQ(activator->count, 1);
  EXPECT_FALSE(auth->browserSignInPending());
  // After success, the listener no longer accepts connections, so the request gets no reply at
  // all.
  EXPECT_FALSE(loopbackGet(kPort, "/callback").has_value()) << "the listener is closed";
}

TEST_F(BrowserSignInTest, PortInUseFailsWithoutOpeningTheBrowser) {
  // Binding and listening on the port first makes the flow's own listener fail to start.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // the earlier tests' connections may still be in TIME_WAIT
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  auto handle = start();
  ::close(blocker);
  // A port that is already taken surfaces as invalidIdentity, and the browser is never opened.
  EXPECT_EQ(describe(failure(handle)), "invalidIdentity");
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_FALSE(auth->browserSignInPending());
}

TEST_F(BrowserSignInTest, RedirectFailuresEndTheFlowAndCloseTheListener) {
  // Each row describes one failed redirect or token reply, the exchange reply changes it needs,
  // and the case text `describe` must give.
  struct Row {
    const char* name;
    std::function<std::string(std::map<std::string, std::string>&)> target;
    Json exchangeChanges;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"error parameter",
       [](auto& p) { return "/callback?error=access_denied&state=" + p["state"]; }, Json::object(),
       "serverError: access_denied"},
      {"error parameter with odd text",
       [](auto& p) { return "/callback?error=%3Cscript%3E&state=" + p["state"]; }, Json::object(),
       "serverError: unknown"},
      {"other state", [](auto&) { return std::string("/callback?code=c&state=forged"); },
       Json::object(), "stateMismatch: the redirect's state is not the request's"},
      {"no state", [](auto&) { return std::string("/callback?code=c"); }, Json::object(),
       "stateMismatch: the redirect's state is not the request's"},
      {"no code", [](auto& p) { return "/callback?state=" + p["state"]; }, Json::object(),
       "invalidRedirect: the redirect carries no code"},
      {"reply without refresh token",
       [](auto& p) { return "/callback?code=c&state=" + p["state"]; },
       Json{{"refresh_token", nullptr}}, "invalidIdentity"},
      {"reply without expiry", [](auto& p) { return "/callback?code=c&state=" + p["state"]; },
       Json{{"expires_in", nullptr}}, "invalidIdentity"},
      {"reply without ID token", [](auto& p) { return "/callback?code=c&state=" + p["state"]; },
       Json{{"id_token", nullptr}}, "invalidIdentity"},
  };
  // All rows run in one fixture. Each row only works if the previous row's failure closed the
  // listener and cleared the pending flow.
  for (const Row& row : rows) {
    auto handle = start();
    auto params = opened();
    answerExchange(params["nonce"], row.exchangeChanges);
    // `row.target` receives the flow's parameters so it can insert the real state where the row
    // needs it.
    const auto reply = redirect(row.target(params), handle);
    ASSERT_TRUE(reply.has_value()) << row.name;
    EXPECT_EQ(reply->status, 200) << row.name;  // the redirect itself was the flow's
    EXPECT_EQ(describe(failure(handle)), row.expected) << row.name;
    EXPECT_FALSE(auth->browserSignInPending()) << row.name;
    EXPECT_FALSE(auth->credentials().has_value()) << row.name;
    EXPECT_FALSE(loopbackGet(kPort, "/callback").has_value()) << row.name;
  }
}

// Besides checking the error, this test checks that the planted authorization code never appears
// in an error text or in any logged line.
TEST_F(BrowserSignInTest, ExchangedTokensAreCheckedBeforeTheSessionTakesThem) {
  struct Row {
    const char* name;
    std::function<HTTPResponse(const URLRequest&, const std::string& nonce)> reply;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"refused code",
       [](const URLRequest&, const std::string&) {
         return FakeIdentityServer::json(
             400, {{"error", "invalid_grant"}, {"error_description", "Code not valid"}});
       },
       "tokenExchangeFailed: status 400 invalid_grant"},
      {"unreadable reply",
       [](const URLRequest&, const std::string&) {
         // The body is the single byte 'x', which is not JSON at all.
         return HTTPResponse{{'x'}, 200};
       },
       "tokenExchangeFailed: reply is not a JSON object"},
      {"other nonce",
       [this](const URLRequest&, const std::string&) {
         Json claims = server.claims("user-5", now());
         claims["nonce"] = "other";
         Json reply = server.tokenReply("a", "r", "", now());
         reply["id_token"] = server.sign(claims);
         return FakeIdentityServer::json(200, reply);
       },
       "invalidIDToken: nonce"},
      {"bad signature, right claims",
       [this](const URLRequest&, const std::string& nonce) {
         Json claims = server.claims("user-5", now());
         claims["nonce"] = nonce;
         const std::string token = server.sign(claims);
         Json reply = server.tokenReply("a", "r", "", now());
         // Everything up to the last '.' is kept and the signature part is replaced, so the claims
         // stay valid but the signature cannot verify.
         reply["id_token"] = token.substr(0, token.rfind('.') + 1) + "AAAA";
         return FakeIdentityServer::json(200, reply);
       },
       "other: "},
  };
  std::vector<std::string> lines;
  // Log messages are collected for as long as `capture` lives, which covers every row.
  Logger::CaptureGuard capture(
      [&lines](const Logger::Line& line) { lines.push_back(line.message); });
  for (const Row& row : rows) {
    auto handle = start();
    auto params = opened();
    const std::string nonce = params["nonce"];
    // The lambda captures `row` by reference. It stays valid because the rows vector outlives the
    // loop.
    exchangeReply = [&row, nonce](const URLRequest& r) { return row.reply(r, nonce); };
    redirect("/callback?code=planted-code-123&state=" + params["state"], handle);
    const std::string error = describe(failure(handle));
    EXPECT_THAT(error, ::testing::StartsWith(row.expected)) << row.name;
    EXPECT_EQ(error.find("planted-code-123"), std::string::npos) << row.name;
    EXPECT_FALSE(auth->credentials().has_value()) << row.name;
  }
  // Requiring at least one logged line keeps the loop below from passing without checking
  // anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("planted-code-123"), std::string::npos) << line;
  }
}

TEST(IDTokenChecksTest, AudienceTimesAndNonceAreChecked) {
  const double now = 1'800'000'000;
  const Date at = Date(std::chrono::seconds(1'800'000'000));
  // The token is built by hand. Standard base64 is turned into base64url by dropping '=' padding
  // and mapping '+' to '-' and '/' to '_'. The third part is fixed, and the "as issued" row
  // passing shows `checkIDToken` judges only the claims here.
  const auto token = [](Json claims) {
    const auto part = [](const std::string& text) {
      std::string out = JSON::encodeBase64(Bytes(text.begin(), text.end()));
      while (!out.empty() && out.back() == '=') out.pop_back();
      for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
      return out;
    };
    return part(R"({"alg":"RS256"})") + "." + part(claims.dump()) + ".c2ln";
  };
  // In the base claims the token expires 60 s after `at` and is issued at `at`. Each row changes
  // or removes claims from this base.
  const Json base = {{"aud", "tavixvpn-desktop"}, {"exp", now + 60}, {"iat", now}, {"nonce", "n"}};
  struct Row {
    const char* name;
    Json changes;
    bool passes;
  };
  // The rows pin the bounds. An `iat` up to 600 s away in either direction passes and 601 s fails.
  // An `exp` equal to the current time already fails. An audience other than the client passes
  // only when `azp` names the client.
  const std::vector<Row> rows = {
      {"as issued", Json::object(), true},
      {"audience list with the client", {{"aud", {"other", "tavixvpn-desktop"}}}, true},
      {"other audience, azp the client", {{"aud", "other"}, {"azp", "tavixvpn-desktop"}}, true},
      {"other audience", {{"aud", "other"}}, false},
      {"no audience", {{"aud", nullptr}}, false},
      {"expired now", {{"exp", now}}, false},
      {"issued 600 s ahead", {{"iat", now + 600}}, true},
      {"issued 601 s ahead", {{"iat", now + 601}}, false},
      {"issued 600 s ago", {{"iat", now - 600}}, true},
      {"issued 601 s ago", {{"iat", now - 601}}, false},
      {"other nonce", {{"nonce", "m"}}, false},
      {"no nonce", {{"nonce", nullptr}}, false},
  };
  for (const Row& row : rows) {
    Json claims = base;
    for (auto& [key, value] : row.changes.items()) {
      if (value.is_null()) {
        claims.erase(key);
      } else {
        claims[key] = value;
      }
    }
    // The check receives the same client ID, the nonce "n" and the same instant for every row.
    const auto check = [&] {
      AuthorizationChecks::checkIDToken(token(claims), "tavixvpn-desktop", "n", at);
    };
    if (row.passes) {
      EXPECT_NO_THROW(check()) << row.name;
    } else {
      EXPECT_THROW(check(), OAuthError) << row.name;
    }
  }
}

TEST_F(BrowserSignInTest, OtherRequestsGet404AndTheFlowGoesOn) {
  // `remember` is false here, so after success nothing may be stored.
  auto handle = start(false);
  auto params = opened();
  const std::string query = "?state=" + params["state"] + "&code=c";
  const std::string good = "/callback" + query;
  auto request = [](const std::string& line, const std::string& headers) {
    return line + "\r\n" + headers + "User-Agent: test\r\n\r\n";
  };
  struct Row {
    const char* name;
    // The default target of "" only matters for raw rows, where `loopbackGet` sends the raw text
    // instead.
    std::string raw;  // empty: a plain GET of `target` with the redirect's Host
    std::string target = "";
    bool overIPv6 = false;
  };
  // Every row carries the right state and a code, so only the path, the Host header, the request's
  // form or the connection family makes the request wrong.
  const Row rows[] = {
      {"another path", "", "/favicon.ico" + query},
      {"a longer path", "", "/callback/x" + query},
      {"the path in other case", "", "/Callback" + query},
      {"Host names another host", request("GET " + good + " HTTP/1.1", "Host: evil.example\r\n")},
      {"Host without the port", request("GET " + good + " HTTP/1.1", "Host: 127.0.0.1\r\n")},
      {"Host with another port", request("GET " + good + " HTTP/1.1", "Host: 127.0.0.1:80\r\n")},
      {"no Host", request("GET " + good + " HTTP/1.1", "")},
      {"two Hosts",
       request("GET " + good + " HTTP/1.1", "Host: 127.0.0.1:43821\r\nHost: evil.example\r\n")},
      {"target in absolute form",
       request("GET http://127.0.0.1:43821" + good + " HTTP/1.1", "Host: 127.0.0.1:43821\r\n")},
      {"came in on the IPv6 loopback",
       request("GET " + good + " HTTP/1.1", "Host: 127.0.0.1:43821\r\n"), "", true},
      {"the IPv6 loopback naming itself",
       request("GET " + good + " HTTP/1.1", "Host: [::1]:43821\r\n"), "", true},
      {"unreadable request line", "NONSENSE\r\n\r\n"},
      {"oversized head", "GET /" + std::string(9000, 'a')},
  };
  for (const auto& row : rows) {
    const auto reply = loopbackGet(kPort, row.target, row.raw, row.overIPv6);
    // An IPv6 row that gets no reply is taken as the machine lacking the IPv6 loopback, and the
    // row is skipped rather than failed.
    if (!reply && row.overIPv6) {
      std::cout << "[ SKIPPED ROW ] " << row.name << ": no IPv6 loopback on this machine\n";
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << row.name;
    EXPECT_EQ(reply->status, 404) << row.name;
  }
  // None of the 404 requests ended the flow or started an exchange.
  executor.runUntilIdle();
  EXPECT_FALSE(handle.isDone());
  EXPECT_TRUE(exchange.requests.empty());

  // Header names and blanks around the value follow HTTP's rules.
  answerExchange(params["nonce"]);
  // The header name is in mixed case, with a tab before the value and a space after it. It must
  // still be read as the right Host.
  const auto reply =
      loopbackGet(kPort, "", request("GET " + good + " HTTP/1.1", "hOsT: \t127.0.0.1:43821 \r\n"));
  executor.runUntil([&] { return handle.isDone(); });
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(describe(failure(handle)), "success");
  // Nothing is stored because `start(false)` asked not to remember the session.
  EXPECT_TRUE(store->items().empty());  // not remembered
}

TEST_F(BrowserSignInTest, CancelEndsTheWaitAndANewSignInWorksAfterwards) {
  auto first = start();
  // Cancelling ends the waiting task with listenerCancelled and frees the port, which lets the
  // second `start()` bind it again.
  auth->cancelBrowserSignIn();
  executor.runUntilIdle();
  EXPECT_EQ(describe(failure(first)), "listenerCancelled: the redirect listener was cancelled");
  EXPECT_FALSE(auth->browserSignInPending());
  EXPECT_FALSE(loopbackGet(kPort, "/callback").has_value());

  auto second = start();
  auto params = opened();
  answerExchange(params["nonce"]);
  redirect("/callback?code=c&state=" + params["state"], second);
  EXPECT_EQ(describe(failure(second)), "success");
}

TEST_F(BrowserSignInTest, CancelBeforeTheOldFlowResumesLeavesTheNewFlowIntact) {
  auto first = start();
  auth->cancelBrowserSignIn();
  // The new sign-in starts before the old one has run its cleanup.
  auto second = spawn(executor, auth->registerWithBrowser(false));
  executor.runUntilIdle();
  EXPECT_EQ(describe(failure(first)), "listenerCancelled: the redirect listener was cancelled");
  ASSERT_FALSE(second.isDone());
  EXPECT_TRUE(auth->browserSignInPending());
  auto params = opened();
  answerExchange(params["nonce"]);
  redirect("/callback?code=c&state=" + params["state"], second);
  EXPECT_EQ(describe(failure(second)), "success");
}

TEST_F(BrowserSignInTest, TimesOutAfterThreeHundredSeconds) {
  auto handle = start();
  // The limit is exactly 300 s: at 299 s the flow is still waiting, and one more second ends it.
  executor.advance(299s);
  EXPECT_FALSE(handle.isDone());
  executor.advance(1s);
  EXPECT_EQ(describe(failure(handle)), "listenerCancelled: the redirect listener was cancelled");
  EXPECT_FALSE(auth->browserSignInPending());
  EXPECT_FALSE(loopbackGet(kPort, "/callback?code=c").has_value());
  // The timeout timer is gone once the flow ends, so no timers remain.
  EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST_F(BrowserSignInTest, BrowserThatCannotOpenEndsTheFlow) {
  opener->answer = false;
  auto handle = start();
  EXPECT_EQ(describe(failure(handle)), "browserUnavailable: the browser could not be opened");
  EXPECT_FALSE(auth->browserSignInPending());
  EXPECT_FALSE(loopbackGet(kPort, "/callback").has_value());
}

TEST_F(BrowserSignInTest, ResetDuringTheExchangeGivesAnErrorAndNoSession) {
  // The 2 s latency keeps the exchange in flight long enough for the reset to land in the middle
  // of it.
  exchange.latency = 2s;
  auto handle = start();
  auto params = opened();
  answerExchange(params["nonce"]);
  const auto reply = loopbackGet(kPort, "/callback?code=c&state=" + params["state"]);
  EXPECT_EQ(reply->status, 200);
  // The executor runs only until the exchange request has been sent, so the reset comes after the
  // redirect but before the reply.
  executor.runUntil([&] { return !exchange.requests.empty(); });
  auth->resetSession();
  // Advancing past the latency lets the exchange reply arrive. The session must still end without
  // credentials.
  executor.advance(5s);
  EXPECT_THAT(describe(failure(handle)), ::testing::StartsWith("listenerCancelled"));
  EXPECT_FALSE(auth->credentials().has_value());
}

TEST(LoopbackRedirectListenerTest, AnswersFourHundredWithoutAFlow) {
  LoopbackRedirectListener listener;
  // A listener started on its own reports its loopback address and port.
  const auto address = listener.start(kPort);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->host, "127.0.0.1");
  EXPECT_EQ(address->port, kPort);
  const auto reply = loopbackGet(kPort, "/callback?code=c");
  ASSERT_TRUE(reply.has_value());
  // Without a flow, even a well-formed callback gets 400, and so does an unreadable request.
  EXPECT_EQ(reply->status, 400);
  EXPECT_THAT(reply->body, ::testing::HasSubstr("No authorization flow"));
  const auto garbage = loopbackGet(kPort, "", "NONSENSE\r\n\r\n");
  EXPECT_EQ(garbage->status, 400);
  listener.cancel();
  EXPECT_FALSE(loopbackGet(kPort, "/").has_value());
  // Once cancelled, the listener accepts no connections and cannot be started again.
  EXPECT_FALSE(listener.start(kPort).has_value());
}

TEST(LoopbackRedirectListenerTest, CancelDoesNotWaitForAnIdleClient) {
  LoopbackRedirectListener listener;
  ASSERT_TRUE(listener.start(kPort).has_value());
  // The client connects but never sends anything, so the listener has an open connection with no
  // request on it.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto started = std::chrono::steady_clock::now();
  listener.cancel();
  // `cancel` must return within 2 s of wall time rather than wait for the idle client to send or
  // close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(idle);
}

}  // namespace
}  // namespace vz
