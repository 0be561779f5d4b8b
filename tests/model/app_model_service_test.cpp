// The model against the simulated service over real HTTPS: sign in with a password, load the
// account and register the device, then check what the service received.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/model/app_model.h"
#include "app/model/device_identity.h"
#include "app/platform/process_info.h"
#include "core/async/event_loop.h"
#include "core/async/sleep.h"
#include "core/client_error.h"
#include "core/direct_transport.h"
#include "core/environment.h"
#include "core/jose.h"
#include "core/json.h"
#include "tests/model/model_fakes.h"
#include "tools/service-sim/service.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Signs in with the identity server's password grant and hands out the access token it got; the
// smallest session that lets the model talk to the API.
class PasswordGrantSession final : public AuthenticationSession {
 public:
  // The same transport the model uses also carries the token request, so sign-in goes to the
  // simulated identity server over the same HTTPS setup.
  explicit PasswordGrantSession(std::shared_ptr<HTTPTransport> transport)
      : transport_(std::move(transport)) {}

  // The subject is empty until signIn succeeds and again after resetSession; the model reads it to
  // name the account.
  std::optional<std::string> subject() const override { return subject_; }
  // Nothing is kept between runs, so restore has nothing to bring back and the model always starts
  // signed out.
  bool remembersLogin() const override { return false; }
  Task<bool> restore() override { co_return false; }

  // Posts a password-grant form and expects 200; any other status becomes invalidCredentials. The
  // third and fourth arguments are ignored. On success it keeps the access token and reads the
  // subject from the ID token's payload.
  Task<> signIn(std::string username, std::string password, std::string, bool) override {
    URLRequest request;
    request.url = URL::parse(Environment::identityIssuer() + "/protocol/openid-connect/token");
    request.method = "POST";
    request.headerFields["Content-Type"] = "application/x-www-form-urlencoded";
    // Only the username and password are percent-encoded; the client ID is appended as it stands.
    const std::string form = "grant_type=password&client_id=" + Environment::clientID() +
                             "&username=" + formEncode(username) +
                             "&password=" + formEncode(password);
    request.body = Bytes(form.begin(), form.end());
    const auto reply = co_await transport_->send(std::move(request));
    if (reply.status != 200) throw ClientError(ClientError::invalidCredentials);
    const auto tokens = json::parse(bodyText(reply.body));
    accessToken_ = tokens.at("access_token").get<std::string>();
    const auto idToken = tokens.at("id_token").get<std::string>();
    // The payload is the text between the first and second dots. For "h.p.s", first is 1, the
    // second dot is at 3, and substr(2, 3 - 1 - 1) gives "p".
    const auto first = idToken.find('.');
    const auto payload =
        JOSE::base64URLDecode(idToken.substr(first + 1, idToken.find('.', first + 1) - first - 1));
    subject_ = json::parse(bodyText(payload.value())).at("sub").get<std::string>();
  }

  // The co_return makes this a coroutine, so the exception is handed to the Task's promise instead
  // of escaping the call itself.
  Task<> registerWithBrowser(bool) override {
    throw ClientError(ClientError::nativeLoginUnavailable);
    co_return;
  }

  // The force-refresh flag is ignored. An empty token means signIn has not succeeded yet, or
  // resetSession ran since.
  Task<std::string> accessToken(bool) override {
    if (accessToken_.empty()) throw ClientError(ClientError::signInRequired);
    co_return accessToken_;
  }

  void cancelBrowserSignIn() override {}
  // Clearing both fields makes accessToken throw signInRequired again and leaves the subject
  // empty.
  void resetSession() override {
    accessToken_.clear();
    subject_.reset();
  }
  std::optional<URL> endSessionURL() const override { return std::nullopt; }

 private:
  // Percent-encodes every byte except letters, digits and "-._~". A space becomes "%20", not "+";
  // '@' (0x40) becomes "%40". Iterating as unsigned char keeps bytes of 0x80 and above
  // non-negative for isalnum and the table lookup.
  static std::string formEncode(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // The high nibble is 0–15 for an unsigned char, so it always indexes inside the 16 hex
        // digits.
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
      }
    }
    return out;
  }

  std::shared_ptr<HTTPTransport> transport_;
  std::string accessToken_;
  std::optional<std::string> subject_;
};

// Signs in, waits (real time, generously bounded) until the operation ended, then registers.
Task<std::string> signInAndRegister(std::shared_ptr<AppModel> model) {
  // signIn is not awaited here: it starts the model's own operation and sets busy, which the loop
  // below waits on.
  model->signIn("active@example.test", "demo-active", "", false);
  // Polls at most 1000 times at 10 ms, about 10 s of real time. It stops as soon as busy clears.
  for (int i = 0; i < 1000 && *model->busy; ++i) co_await sleep(10ms);
  // Registration needs the account that the finished sign-in loaded. It resolves to the device ID
  // the service assigned.
  co_return co_await model->ensureDevice();
}

// Gives the cancelled keep-alive and work tasks a short real-time window to unwind before the
// model is destroyed.
Task<> settle() { co_await sleep(20ms); }

TEST(AppModelServiceTest, SignsInLoadsTheAccountAndRegistersThisComputer) {
  // The process ID in the folder name keeps parallel runs of this test from sharing the
  // simulator's state.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vz-model-service-" + std::to_string(::getpid()));
  sim::ServiceSim service(sim::ServiceSim::Options{dir, "", 0, 0, false});
  service.start();

  DirectTransport::Options options;
  // connectTo comes as a comma-separated list, and each entry becomes one override. The extra CA
  // file lets DirectTransport accept the simulator's certificate.
  std::stringstream entries(service.connectTo());
  for (std::string entry; std::getline(entries, entry, ',');) options.connectTo.push_back(entry);
  options.extraCAFile = service.caFile();
  auto transport = std::make_shared<DirectTransport>(options);
  auto defaults = std::make_shared<test::MemoryUserDefaults>();
  // These are process-wide settings, so they are reset at the end of the test.
  UserDefaults::setStandard(defaults);
  ProcessInfo::setArguments({"vudedarezor"});

  EventLoop loop;
  auto store = std::make_shared<InMemorySecretStore>();
  auto model = AppModel::make({.tunnel = std::make_shared<test::FakeTunnel>(),
                               .auth = std::make_shared<PasswordGrantSession>(transport),
                               .transport = transport,
                               .store = store,
                               .executor = &loop});

  // runBlocking drives the event loop until the sign-in and registration task has finished.
  const std::string deviceID = runBlocking(loop, signInAndRegister(model));

  // Signed in with the account loaded but no tunnel up, so the model rests in disconnected.
  EXPECT_EQ(*model->phase, AppModel::Phase::disconnected);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  ASSERT_TRUE(model->customer->has_value());
  EXPECT_EQ(model->customer->value().email, "active@example.test");
  EXPECT_TRUE(model->access->value().allowed);
  EXPECT_FALSE(model->locations->empty());
  EXPECT_FALSE(model->selectedLocation->empty());
  EXPECT_TRUE(UUID::isCanonical(deviceID));

  ASSERT_TRUE(model->accountKey.has_value());
  // The installation record saved under the account's key must name the same device that
  // registration returned.
  const auto record =
      JSON::makeDecoder().decode<Installation>(store->items().at(*model->accountKey));
  EXPECT_EQ(record.deviceID, deviceID);

  // The simulator's control port is plain HTTP and lists every request the service received.
  httplib::Client control("127.0.0.1", service.controlPort());
  const auto log = control.Get("/requests");
  ASSERT_TRUE(log && log->status == 200);
  int registrations = 0;
  for (const auto& entry : json::parse(log->body)) {
    // Every request the model made must have been accepted, not only the registration.
    EXPECT_FALSE(entry["refused"].get<bool>()) << entry.dump();
    if (entry["method"] != "POST" || entry["path"] != "/api/v1/devices") continue;
    ++registrations;
    // The registration's idempotency key is the one kept in the stored record.
    EXPECT_EQ(entry["idempotencyKey"], record.registrationKey);
    const auto body = json::parse(entry["body"].get<std::string>());
    EXPECT_EQ(body["platform"], "LINUX");
    EXPECT_EQ(body["clientVersion"], "linux/0.1.0");
    EXPECT_EQ(body["name"], DeviceIdentity::displayName(ProcessInfo::hostName()));
    EXPECT_EQ(body["publicKey"], record.registration.publicKey);
  }
  // Exactly one device registration, so sign-in and ensureDevice did not register twice.
  EXPECT_EQ(registrations, 1);

  // Both long-running tasks are cancelled and allowed to settle before the model goes away. This
  // way none of them runs against a destroyed model or loop.
  model->sessionKeepAlive.cancel();
  model->work.cancel();
  runBlocking(loop, settle());
  model.reset();
  UserDefaults::setStandard(nullptr);
  ProcessInfo::setArguments({});
  service.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vz
