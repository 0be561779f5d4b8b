// Fakes and a fixture for the model's tests: a scripted tunnel and sign-in session that record
// their calls in order, in-memory user defaults, a recording URL opener, and an API that
// answers by method and path over the fake HTTP transport, all on a ManualExecutor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/model/authentication_session.h"
#include "app/model/tunnel_managing.h"
#include "app/platform/url_opener.h"
#include "app/platform/user_defaults.h"
#include "core/async/continuation.h"
#include "core/async/manual_executor.h"
#include "tests/support/fake_http_transport.h"
#include "tests/support/in_memory_secret_store.h"

namespace vz::test {

/// A suspension point the test opens by hand: `wait()` suspends the awaiting task until
/// `open()` (or `fail()`); cancellation does not wake it, so a task can run on past a cancel.
class Gate {
 public:
  Task<> wait();
  void open();
  void fail(std::exception_ptr error);
  bool waiting() const { return continuation_.has_value(); }

 private:
  std::optional<Continuation<void>> continuation_;
};

class FakeTunnel final : public TunnelManaging {
 public:
  /// Every call in order: "prepare", "reload", "start <connection id>", "replace <id>",
  /// "stop", "block", "health".
  std::vector<std::string> calls;
  bool active = false;
  std::map<std::string, std::exception_ptr> errors;  // by call name: the call throws it
  std::deque<TunnelHealth> healthReplies;            // the last one repeats
  /// When set, `block` waits for it (a block under way).
  Gate* blockGate = nullptr;
  /// When set, `health` waits for it after noting the call (a health request under way).
  Gate* healthGate = nullptr;

  bool isActive() const override { return active; }
  Task<> prepare() override;
  Task<> reload() override;
  Task<> start(Connection connection, Bytes privateKey) override;
  Task<> replace(Connection connection, Bytes privateKey) override;
  Task<> stop() override;
  Task<> block() override;
  Task<TunnelHealth> health() override;
  Task<Bytes> message(ProviderMessage message) override;

 private:
  void note(const std::string& call);
};

class FakeAuthenticationSession final : public AuthenticationSession {
 public:
  /// Every call in order: "restore", "signIn <user> <totp> <remember>", "register <remember>",
  /// "accessToken <force>", "cancelBrowserSignIn", "resetSession". The password is not noted.
  std::vector<std::string> calls;
  std::optional<std::string> subjectValue = "user-1";
  bool remembers = true;
  bool restoreResult = false;
  std::map<std::string, std::exception_ptr> errors;  // by call name
  /// Runs inside `signIn`/`registerWithBrowser` just before they return successfully.
  std::function<void()> onSignedIn;
  /// When set, `signIn` and `registerWithBrowser` wait for it first.
  Gate* signInGate = nullptr;
  std::optional<URL> endSession;

  std::optional<std::string> subject() const override { return subjectValue; }
  bool remembersLogin() const override { return remembers; }
  Task<bool> restore() override;
  Task<> signIn(std::string username, std::string password, std::string totp,
                bool remember) override;
  Task<> registerWithBrowser(bool remember) override;
  Task<std::string> accessToken(bool forceRefresh) override;
  void cancelBrowserSignIn() override;
  void resetSession() override;
  std::optional<URL> endSessionURL() const override { return endSession; }

 private:
  void note(const std::string& call);
};

class MemoryUserDefaults final : public UserDefaults {
 public:
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> booleans;
  int writes = 0;

  std::optional<std::string> string(const std::string& key) const override;
  std::optional<bool> boolean(const std::string& key) const override;
  void setString(const std::string& key, const std::string& value) override;
  void setBoolean(const std::string& key, bool value) override;
};

class RecordingURLOpener final : public URLOpener {
 public:
  std::vector<std::string> opened;
  bool open(const URL& url) override {
    opened.push_back(url.absoluteString());
    return true;
  }
};

/// A resources folder with compiled language tables (msgfmt), installed as the bundle's
/// resources through VUDEDAREZOR_RESOURCES while it lives.
class TestResources {
 public:
  /// `tables`: language code -> (key -> text).
  explicit TestResources(const std::map<std::string, std::map<std::string, std::string>>& tables);
  ~TestResources();
  TestResources(const TestResources&) = delete;
  TestResources& operator=(const TestResources&) = delete;

 private:
  std::string folder_;
  std::optional<std::string> previous_;
};

/// The model on fakes, on virtual time. The API answers by "METHOD path?query"; an
/// unrouted request fails the caller with std::logic_error.
class ModelTest : public ::testing::Test {
 public:
  ModelTest();
  ~ModelTest() override;

  /// Builds (or rebuilds) the model with these process arguments.
  void makeModel(std::vector<std::string> arguments = {"vudedarezor"});

  /// Answers every request to `route` ("GET /api/v1/me") with these replies in order; the last
  /// one repeats.
  void route(const std::string& route, int status, std::string body);
  void routeReplies(const std::string& route, std::vector<std::pair<int, std::string>> replies);
  void routeFailure(const std::string& route, std::exception_ptr error);

  /// The requests sent so far as "METHOD path?query".
  std::vector<std::string> requestLines() const;
  /// The request header `name` of the `index`th request.
  std::optional<std::string> requestHeader(std::size_t index, const std::string& name) const;
  std::string requestBody(std::size_t index) const;

  /// Routes for a complete account: customer, access (allowed), two usable locations
  /// "eu" and "us", an active subscription.
  void routeAccount(bool allowed = true);

  /// Cancels every task of the model and runs until nothing is left.
  void drain();

  ManualExecutor executor;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  std::shared_ptr<FakeAuthenticationSession> auth = std::make_shared<FakeAuthenticationSession>();
  std::shared_ptr<FakeHTTPTransport> transport = std::make_shared<FakeHTTPTransport>();
  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
  std::shared_ptr<RecordingURLOpener> opener = std::make_shared<RecordingURLOpener>();
  std::shared_ptr<AppModel> model;

 private:
  struct Reply {
    int status = 0;
    std::string body;
    std::exception_ptr error;
  };
  std::map<std::string, std::deque<Reply>> routes_;
};

/// JSON texts of the API's records, for routes.
std::string customerJSON();
std::string accessJSON(bool allowed);
std::string locationJSON(const std::string& id, bool allowed, bool available);
/// A JSON array of the given records' texts.
std::string listJSON(const std::vector<std::string>& records);
std::string subscriptionJSON();
std::string problemJSON(const std::string& code, const std::string& requestId);

}  // namespace vz::test
