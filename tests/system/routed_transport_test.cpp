/*
 * Checks that RoutedTransport hands requests to the direct HTTP transport when the tunnel is
 * inactive, and relays them as "http" provider messages when it is active. ScriptedTunnel records
 * every message it is given and answers through a reply function that each test sets. relayed()
 * builds the JSON reply that the transport decodes into an HTTPResponse. The fixture's send()
 * spawns the transport call on a manual executor and runs it until idle, so each result is ready
 * right away. The last test shows that an active tunnel never falls back to the direct transport,
 * even when relaying fails.
 */
#include "app/system/routed_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/json.h"
#include "tests/support/fake_http_transport.h"

namespace vz {
namespace {

// Copies each character of the string into a byte, for request bodies and scripted replies.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A tunnel whose activity and message replies the test sets.
class ScriptedTunnel final : public TunnelManaging {
 public:
  // isActive returns this flag, and the transport picks the route from it, so tests set it to true
  // before expecting a relay.
  bool active = false;
  /// Answers a message: return the reply's bytes, or throw.
  std::function<Bytes(const ProviderMessage&)> reply;
  // Records each message in order so tests can check what was relayed and how often.
  std::vector<ProviderMessage> messages;

  bool isActive() const override { return active; }
  Task<> prepare() override { co_return; }
  Task<> reload() override { co_return; }
  Task<> start(Connection, Bytes) override { co_return; }
  Task<> replace(Connection, Bytes) override { co_return; }
  Task<> stop() override { co_return; }
  Task<> block() override { co_return; }
  Task<TunnelHealth> health() override { co_return TunnelHealth{}; }
  Task<Bytes> message(ProviderMessage message) override {
    // Recorded before reply runs, so a reply that throws still counts as one message; the
    // allow-list rows at the end rely on this.
    messages.push_back(message);
    co_return reply(message);
  }
};

// Builds a relay reply with base64 data and a numeric status; for example relayed("body", 404)
// carries "body" encoded, with status 404.
std::string relayed(const std::string& data, long status) {
  return R"({"data":")" + JSON::encodeBase64(text(data)) + R"(","status":)" +
         std::to_string(status) + "}";
}

// Leaving the method empty still relays as "GET", as the relay test checks.
URLRequest request(const std::string& url, std::optional<std::string> method = std::nullopt) {
  URLRequest r;
  r.url = URL::parse(url);
  r.method = std::move(method);
  return r;
}

class RoutedTransportTest : public ::testing::Test {
 protected:
  // These calls need no virtual time, so running ready work until idle should finish the task.
  TaskHandle<HTTPResponse> send(URLRequest r) {
    auto handle = spawn(executor, transport.send(std::move(r)));
    executor.runUntilIdle();
    EXPECT_TRUE(handle.isDone());
    return handle;
  }

  ManualExecutor executor;
  std::shared_ptr<ScriptedTunnel> tunnel = std::make_shared<ScriptedTunnel>();
  std::shared_ptr<FakeHTTPTransport> direct = std::make_shared<FakeHTTPTransport>();
  RoutedTransport transport{tunnel, direct};
  const std::string me = Environment::apiBaseURL().absoluteString() + "/api/v1/me";
};

// The fake's replies are queued in order: the first send gets 503, the second throws, and the
// third gets 200.
TEST_F(RoutedTransportTest, TunnelDownSendsDirectlyWhateverThePolicy) {
  direct->reply(503, "busy");
  direct->fail(std::make_exception_ptr(std::runtime_error("no network")));
  direct->reply(200, "direct");

  // On the direct path a 503 is returned as a response, not thrown as an error.
  EXPECT_EQ(send(request(me)).result(), (HTTPResponse{text("busy"), 503}));
  EXPECT_THROW(send(request(me)).result(), std::runtime_error);
  // Outside the relay allow-list: still handed to the direct transport, which has its own check.
  EXPECT_EQ(send(request("https://example.org/", "DELETE")).result(),
            (HTTPResponse{text("direct"), 200}));
  EXPECT_EQ(direct->requests.size(), 3u);
  EXPECT_TRUE(tunnel->messages.empty());
}

TEST_F(RoutedTransportTest, TunnelUpRelaysTheRequestAndReturnsItsStatus) {
  tunnel->active = true;
  struct Row {
    long status;
    std::optional<ClientError::Case> expected;
  };
  // Statuses from 100 to 599 pass through unchanged; 0, 99, 600 and -200 fall outside that range
  // and become controlConnectionFailed.
  const Row rows[] = {{200, std::nullopt},
                      {404, std::nullopt},
                      {503, std::nullopt},
                      {100, std::nullopt},
                      {599, std::nullopt},
                      {0, ClientError::controlConnectionFailed},
                      {99, ClientError::controlConnectionFailed},
                      {600, ClientError::controlConnectionFailed},
                      {-200, ClientError::controlConnectionFailed}};
  for (const auto& row : rows) {
    // The reply captures the row by reference, which is safe because the row outlives this loop
    // iteration's send.
    tunnel->reply = [&row](const ProviderMessage&) { return text(relayed("body", row.status)); };
    auto r = request(me);
    r.headerFields["Authorization"] = "Bearer t";
    auto sent = send(r);
    if (row.expected) {
      try {
        sent.result();
        ADD_FAILURE() << row.status;
      } catch (const ClientError& e) {
        EXPECT_EQ(e.errorCase(), *row.expected) << row.status;
      }
    } else {
      EXPECT_EQ(sent.result(), (HTTPResponse{text("body"), static_cast<int>(row.status)}))
          << row.status;
    }
  }
  // Every row sent the same request, so only the last message needs checking.
  ASSERT_FALSE(tunnel->messages.empty());
  const auto& message = tunnel->messages.back();
  EXPECT_EQ(message.action, "http");
  EXPECT_FALSE(message.payload);
  ASSERT_TRUE(message.request);
  EXPECT_EQ(message.request->url.absoluteString(), me);
  EXPECT_EQ(message.request->method, "GET");
  EXPECT_EQ(message.request->headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer t"}}));
  EXPECT_FALSE(message.request->body);
  EXPECT_TRUE(direct->requests.empty());
}

TEST_F(RoutedTransportTest, TunnelUpFailuresNeverFallBackToDirect) {
  tunnel->active = true;
  struct Row {
    const char* name;
    URLRequest request;
    std::function<Bytes(const ProviderMessage&)> reply;
    std::function<void(const TaskHandle<HTTPResponse>&)> check;
  };
  auto isCase = [](ClientError::Case c) {
    return [c](const TaskHandle<HTTPResponse>& h) {
      try {
        h.result();
        ADD_FAILURE() << "no error";
      } catch (const ClientError& e) {
        EXPECT_EQ(e.errorCase(), c);
      }
    };
  };
  const Row rows[] = {
      {"outside the allow-list", request(me, "DELETE"), nullptr,
       isCase(ClientError::tunnelUnavailable)},
      {"tunnel went down before the message", request(me),
       [](const ProviderMessage&) -> Bytes { throw ClientError(ClientError::tunnelUnavailable); },
       isCase(ClientError::tunnelUnavailable)},
      {"reply is not a relay response", request(me),
       [](const ProviderMessage&) { return text(R"({"status":200})"); },
       [](const TaskHandle<HTTPResponse>& h) { EXPECT_THROW(h.result(), JSONDecodingError); }},
  };
  for (const auto& row : rows) {
    tunnel->messages.clear();
    tunnel->reply = row.reply;
    SCOPED_TRACE(row.name);
    row.check(send(row.request));
    // The count is one whenever a reply is set, including the row whose reply throws.
    EXPECT_EQ(tunnel->messages.size(), row.reply ? 1u : 0u);
  }
  // Across all rows, nothing went to the direct transport.
  EXPECT_TRUE(direct->requests.empty());
}

}  // namespace
}  // namespace vz
