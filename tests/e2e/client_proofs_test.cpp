// The assembled client without its window: the model, the sign-in session, the tunnel controller
// over the real tunnel service (simulated data plane), the routed transport and a direct
// transport to the simulated vendor service, with the real keychain (run under
// tests/support/with_secret_service.sh), all on one event loop.
//
// - FaultMatrix: one row per injected fault; prints the error key, phase, whether the tunnel
//   service blocks traffic and the time it took on the uptime clock. Every row ends with a
//   disconnect and a sign-out, after which the service holds no live connection. Planted
//   secrets (password, one-time code, tokens, device private key) must appear in no log line,
//   error text, file of the config or state folders, tunnel service log or command line.
// - Soak: connect, renew, switch, disconnect; VZ_SOAK_CYCLES cycles (300 by hand).
// - IdleCost: executor wake-ups while signed in, disconnected and connected, over
//   VZ_IDLE_SECONDS (60 by hand).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/auth/authentication.h"
#include "app/model/app_model.h"
#include "app/platform/logger.h"
#include "app/platform/process_info.h"
#include "app/system/extension_activation.h"
#include "app/system/linux/tunnel_service_extension_requests.h"
#include "app/system/linux/tunnel_service_preferences.h"
#include "app/system/routed_transport.h"
#include "app/system/tunnel_controller.h"
#include "core/json.h"
#include "core/keychain.h"
#include "tests/model/service_harness.h"
#include "tests/support/tunnel_service_process.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Phase = AppModel::Phase;

constexpr const char* kEmail = "planted@example.test";
constexpr const char* kPassword = "Pw-Planted-7Qx9zK-secret";
constexpr const char* kCode = "804713";

std::string accountsJson() {
  const json accounts = {
      {"locations",
       {{{"id", "eu"},
         {"name", "Europe"},
         {"region", "eu"},
         {"allowed", true},
         {"available", true}},
        {{"id", "us"},
         {"name", "United States"},
         {"region", "us"},
         {"allowed", true},
         {"available", true}}}},
      {"accounts",
       {{{"email", kEmail},
         {"password", kPassword},
         {"totp", kCode},
         {"displayName", "Pia"},
         {"access",
          {{"allowed", true}, {"maxRegisteredDevices", 5}, {"maxConcurrentDeviceConnections", 2}}},
         {"subscription",
          {{"status", "active"}, {"plan", "VudedareZOR Tavix"}, {"paidDays", 30}}}}}}};
  return accounts.dump();
}

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

Task<bool> workEnded(std::shared_ptr<AppModel> model, std::chrono::seconds bound = 60s) {
  auto ended = [model] { return (!model->work || model->work.isDone()) && !*model->busy; };
  co_return co_await test::eventually(ended, bound);
}

Task<> pause(std::chrono::milliseconds duration) { co_await sleep(duration); }

// Connected, not busy, and the first renewal (made by the first healthy poll) done.
bool isUp(AppModel& model) {
  return *model.phase == Phase::connected && !*model.busy && std::isfinite(model.lastRenewUptime);
}

long countEntries(const char* folder) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

long statusField(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClientProofsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Uptime moves on to reach renewals and time-outs; real tunnel handshakes keep their age.
    loop_.wallClockShifts = false;
    const char* mode = std::getenv("VZ_SECRET_SERVICE");
    if (mode == nullptr || std::string(mode) != "private") {
      GTEST_SKIP() << "needs a private Secret Service: run under "
                      "tests/support/with_secret_service.sh";
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-proofs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    stateHome_ = folder_ / "state-home";
    std::filesystem::create_directories(stateHome_);
    std::filesystem::create_directories(folder_ / "tunnel");
    ::setenv("XDG_STATE_HOME", stateHome_.c_str(), 1);
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) configHome_ = config;

    capture_ = std::make_unique<Logger::CaptureGuard>([this](const Logger::Line& line) {
      std::lock_guard lock(linesMutex_);
      if (keepLines_) lines_.push_back(line.subsystem + " " + line.category + " " + line.message);
    });
    ProcessInfo::setArguments({"vudedarezor"});

    sim_ = std::make_unique<sim::ServiceSim>(
        sim::ServiceSim::Options{folder_ / "sim", accountsJson(), 0, 0, false});
    sim_->start();
    control_ = std::make_unique<test::SimControl>(sim_->controlPort());
    daemon_ = std::make_unique<testing::TunnelServiceProcess>(
        VZ_TUNNEL_SERVICE_BINARY, folder_ / "tunnel",
        std::vector<std::string>{"--data-plane", "simulated", "--control-port",
                                 std::to_string(sim_->port()), "--control-ca",
                                 sim_->caFile().string()});
    daemon_->setLogFile(folder_ / "tunnel-service.log");
    daemon_->start();

    // The wiring of the application's main, with the system extension switched off and every
    // host resolved to loopback.
    const std::string socket = daemon_->socket().string();
    ActivationSettings settings{[] { return std::optional<bool>(false); },
                                [] { return std::string("/proc/self/exe"); }};
    TunnelController::Resolve resolve = [](std::string) -> Task<std::string> {
      co_return std::string("127.0.0.1");
    };
    tunnel_ = std::make_shared<TunnelController>(
        loop_, std::make_shared<TunnelServicePreferences>(loop_, socket),
        std::make_shared<TunnelServiceExtensionRequests>(loop_, socket), settings, resolve);
    direct_ = test::transportTo(*sim_);
    routed_ = std::make_shared<RoutedTransport>(tunnel_, direct_);
    auth_ = Authentication::make(*routed_, Authentication::makeDefaultKeychain());
    model_ = AppModel::make(
        {.tunnel = tunnel_, .auth = auth_, .transport = routed_, .executor = &loop_});
  }

  void TearDown() override {
    if (!sim_) return;
    if (model_) {
      auto drain = [](std::shared_ptr<AppModel> model) -> Task<> {
        if (model->tunnel->isActive()) {
          model->disconnect();
          (void)co_await workEnded(model);
        }
        model->work.cancel();
        model->monitor.cancel();
        model->sessionKeepAlive.cancel();
        auto ended = [model] {
          return (!model->work || model->work.isDone()) &&
                 (!model->monitor || model->monitor.isDone()) &&
                 (!model->sessionKeepAlive || model->sessionKeepAlive.isDone());
        };
        (void)co_await test::eventually(ended);
      };
      loop_.run(drain(model_));
    }
    model_.reset();
    auth_.reset();
    routed_.reset();
    tunnel_.reset();
    // Lets the links' last callbacks run before the loop goes away.
    loop_.run(pause(100ms));
    if (daemon_->running()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
    sim_->stop();
    capture_.reset();
    ProcessInfo::setArguments({});
    std::filesystem::remove_all(folder_);
  }

  // ---- steps (run on the loop) ----

  Task<bool> signIn() {
    model_->signIn(kEmail, kPassword, kCode, false);
    const bool ended = co_await workEnded(model_);
    noteSecrets();
    co_return ended&& * model_->phase == Phase::disconnected;
  }

  Task<bool> connect() {
    model_->connect();
    auto up = [this] { return isUp(*model_); };
    const bool result = co_await test::eventually(up, 60s);
    noteSecrets();
    co_return result;
  }

  Task<bool> disconnect() {
    model_->disconnect();
    co_return co_await workEnded(model_);
  }

  Task<bool> signOut() {
    model_->signOut();
    const bool ended = co_await workEnded(model_);
    co_return ended&& * model_->phase == Phase::signedOut;
  }

  // Moves the uptime past the renewal interval and waits for the monitor's renewal.
  Task<bool> renew() {
    const double before = model_->lastRenewUptime;
    loop_.shift += 301s;
    auto renewed = [this, before] { return model_->lastRenewUptime > before && !*model_->busy; };
    co_return co_await test::eventually(renewed);
  }

  Task<bool> switchTo(std::string location) {
    model_->selectedLocation = location;
    model_->switchLocation();
    auto moved = [this, location] {
      return isUp(*model_) && model_->connection && model_->connection->locationId == location;
    };
    co_return co_await test::eventually(moved, 60s);
  }

  // ---- observations ----

  void noteSecrets() {
    if (const auto& c = auth_->credentials()) {
      for (const std::string* token : {&c->accessToken, &c->refreshToken, &c->idToken}) {
        if (token->size() >= 16) secrets_.insert({"token", *token});
      }
    }
    if (model_->installation && !model_->installation->privateKey.empty()) {
      const Bytes& key = model_->installation->privateKey;
      secrets_.insert({"private key", JSON::encodeBase64(key)});
      secrets_.insert({"private key", std::string(key.begin(), key.end())});
    }
  }

  void setTunnelFault(const std::string& fault, int delayMs = 0) {
    const auto result =
        testing::runCommand({VZ_TUNNEL_SERVICE_BINARY, "--fault", fault, "--fault-delay",
                             std::to_string(delayMs), "--socket", daemon_->socket().string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Whether the tunnel service holds its traffic block, from its own status.
  std::string trafficBlocked() {
    if (!daemon_->running()) return "?";
    const auto result = testing::runCommand(
        {VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", daemon_->socket().string()});
    if (result.output.find("blocked: yes") != std::string::npos) return "yes";
    if (result.output.find("blocked: no") != std::string::npos) return "no";
    return "?";
  }

  std::vector<json> liveConnections() { return control_->liveConnections(); }

  // Every place outside the secret store where a planted secret was found.
  std::vector<std::string> leaks() {
    std::vector<std::pair<std::string, std::string>> places;  // (place, text)
    {
      std::lock_guard lock(linesMutex_);
      for (const auto& line : lines_) places.emplace_back("log line", line);
    }
    for (const auto& text : errorTexts_) places.emplace_back("error text", text);
    for (const auto& root :
         {configHome_, stateHome_, daemon_->stateFolder(), folder_ / "tunnel" / "run"}) {
      if (root.empty() || !std::filesystem::exists(root)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) places.emplace_back(entry.path().string(), readAll(entry));
      }
    }
    places.emplace_back("tunnel service log", readAll(folder_ / "tunnel-service.log"));
    places.emplace_back("command line", readAll("/proc/self/cmdline"));
    if (daemon_->running()) {
      places.emplace_back("tunnel service command line",
                          readAll("/proc/" + std::to_string(daemon_->pid()) + "/cmdline"));
    }
    std::vector<std::string> found;
    for (const auto& [kind, value] : secrets_) {
      for (const auto& [place, text] : places) {
        if (text.find(value) != std::string::npos) found.push_back(kind + " in " + place);
      }
    }
    return found;
  }

  test::ShiftedLoop loop_;
  std::filesystem::path folder_;
  std::filesystem::path stateHome_;
  std::filesystem::path configHome_;
  std::unique_ptr<Logger::CaptureGuard> capture_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
  bool keepLines_ = true;  // the soak keeps none, so that its RSS figures are the client's
  std::vector<std::string> errorTexts_;
  std::set<std::pair<std::string, std::string>> secrets_{{"password", kPassword},
                                                         {"one-time code", kCode}};
  std::unique_ptr<sim::ServiceSim> sim_;
  std::unique_ptr<test::SimControl> control_;
  std::unique_ptr<testing::TunnelServiceProcess> daemon_;
  std::shared_ptr<TunnelController> tunnel_;
  std::shared_ptr<DirectTransport> direct_;
  std::shared_ptr<RoutedTransport> routed_;
  std::shared_ptr<Authentication> auth_;
  std::shared_ptr<AppModel> model_;
};

// ---- the fault matrix ----

class FaultMatrixDriver;

enum class Start { signedOut, noDevice, disconnected, connected };
enum class Action { signIn, refresh, connect, switchLocation, disconnect, renew, watch };

struct Row {
  std::string name;
  Start start;
  Action action;
  std::function<void(FaultMatrixDriver&)> inject;
  // What must follow.
  std::string key;  // "" none
  Phase phase;
  std::string blocked;  // "yes", "no"
  std::chrono::seconds bound;
};

struct Observed {
  std::string failure;  // a step that did not work; empty when the row ran through
  std::string key = "-";
  std::string phase;
  std::string blocked;
  double seconds = 0;
  std::size_t leased = 0;
};

Observed failed(std::string step) {
  Observed observed;
  observed.failure = std::move(step);
  return observed;
}

// The fixture with what the rows reach.
class FaultMatrixDriver : public ClientProofsTest {
 public:
  void status(const std::string& path, const std::string& method, int status,
              const std::string& code = "INJECTED_FAULT", int count = 1) {
    control_->post(
        "/faults/status",
        {{"path", path}, {"method", method}, {"status", status}, {"code", code}, {"count", count}});
  }
  void reply(const json& fields) { control_->post("/faults/reply", fields); }
  void operations(const std::string& outcome, const std::string& kind) {
    control_->post(
        "/faults/operations",
        {{"outcome", outcome}, {"kind", kind}, {"count", 1}, {"errorCode", "NO_CAPACITY"}});
  }
  void post(const std::string& path, const json& body = json::object()) {
    control_->post(path, body);
  }
  void tunnelFault(const std::string& fault, int delayMs = 0) { setTunnelFault(fault, delayMs); }
  // The service's clock only: its tokens and leases age, the client's clocks stay.
  void advanceServiceClock(int seconds) {
    control_->post("/clock", {{"advanceSeconds", seconds}});
    clockAdvanced_ += seconds;
  }
  std::optional<std::string> deviceID() {
    return model_->installation ? model_->installation->deviceID : std::nullopt;
  }
  std::optional<std::string> sessionID() {
    return auth_->credentials() ? auth_->credentials()->sessionID : std::nullopt;
  }
  testing::TunnelServiceProcess& daemon() { return *daemon_; }
  test::ShiftedLoop& loop() { return loop_; }
  AppModel& model() { return *model_; }

  Task<Observed> runRow(Row row);
  Task<std::string> cleanUp(Observed* observed);

 private:
  int clockAdvanced_ = 0;
};

const char* startName(Start start) {
  switch (start) {
    case Start::signedOut:
      return "signed out";
    case Start::noDevice:
      return "no device";
    case Start::disconnected:
      return "disconnected";
    case Start::connected:
      return "connected";
  }
  return "";
}

Task<Observed> FaultMatrixDriver::runRow(Row row) {
  Observed observed;
  // The start state.
  if (row.start != Start::signedOut && !co_await signIn()) co_return failed("sign-in");
  if (row.start == Start::noDevice && model_->installation) {
    // A device the service and the keychain have both forgotten: the next connect registers.
    const std::string device = model_->installation->deviceID.value_or("");
    const auto account = model_->accountKey;
    if (!co_await signOut()) co_return failed("sign-out");
    if (!device.empty()) control_->post("/devices/" + device + "/delete");
    if (account) Authentication::makeDefaultKeychain()->remove(*account);
    if (!co_await signIn() || model_->installation) co_return failed("forget");
  }
  if (row.start == Start::connected) {
    model_->selectedLocation = std::string("eu");
    if (!co_await connect()) co_return failed("connect");
  }

  const std::string attemptBefore = model_->installation && model_->installation->attempt
                                        ? model_->installation->attempt->key
                                        : "";
  row.inject(*this);
  const Uptime begin = loop_.uptime();
  const Phase before = *model_->phase;
  switch (row.action) {
    case Action::signIn:
      model_->signIn(kEmail, kPassword, kCode, false);
      break;
    case Action::refresh:
      model_->refreshAccount();
      break;
    case Action::connect:
      model_->connect();
      break;
    case Action::switchLocation:
      model_->selectedLocation = std::string("us");
      model_->switchLocation();
      break;
    case Action::disconnect:
      model_->disconnect();
      break;
    case Action::renew:
      loop_.shift += 301s;
      break;
    case Action::watch:
      break;
  }
  if (row.action == Action::renew || row.action == Action::watch) {
    // The monitor acts on its own: wait for the phase to leave `before` or an error to show.
    auto changed = [this, before] {
      return (*model_->phase != before || model_->errorKey.get().has_value()) && !*model_->busy;
    };
    (void)co_await test::eventually(changed, row.bound + 10s);
    // Measured from the moment the renewal fell due (the uptime moved past it).
    observed.seconds = std::chrono::duration<double>(loop_.uptime() - begin).count() -
                       (row.action == Action::renew ? 301.0 : 0.0);
    // The phase a recovery goes through settles within a poll or two.
    co_await sleep(2500ms);
    (void)co_await workEnded(model_);
  } else {
    // An operation that holds: past its wait's bound on the uptime clock once the wait has begun,
    // which the service's first read of the operation tells (the bound is set before it).
    if (row.name.find("hangs") != std::string::npos) {
      auto waiting = [this, before = attemptBefore] {
        const auto& attempt = model_->installation ? model_->installation->attempt : std::nullopt;
        return attempt && attempt->key != before && attempt->operationID &&
               control_->keysOf("GET").contains("GET /api/v1/operations/" + *attempt->operationID);
      };
      if (!co_await test::eventually(waiting)) co_return failed("no operation wait");
      loop_.shift += 151s;
    }
    if (!co_await workEnded(model_, row.bound + 20s)) co_return failed("never settled");
    observed.seconds = std::chrono::duration<double>(loop_.uptime() - begin).count();
  }
  observed.key = model_->errorKey.get().value_or("-");
  observed.phase = std::string(AppModel::rawValue(*model_->phase));
  observed.blocked = trafficBlocked();
  if (const auto key = model_->errorKey.get()) {
    errorTexts_.push_back(*key);
    errorTexts_.push_back(model_->localizedText(*key));
  }
  noteSecrets();
  const std::string failure = co_await cleanUp(&observed);
  observed.failure = failure;
  co_return observed;
}

// Every fault off, then disconnect and sign out; notes what the service still holds.
Task<std::string> FaultMatrixDriver::cleanUp(Observed* observed) {
  control_->post("/faults/clear");
  control_->post("/settings", {{"operationSeconds", 0.0},
                               {"leaseSeconds", 600},
                               {"refreshIdleSeconds", 1800},
                               {"accessTokenSeconds", 300}});
  control_->post("/faults/access", {{"email", kEmail}, {"allowed", true}});
  if (clockAdvanced_ != 0) {
    control_->post("/clock", {{"advanceSeconds", -clockAdvanced_}});
    clockAdvanced_ = 0;
  }
  if (!daemon_->running()) daemon_->start();
  setTunnelFault("none");
  if (const auto device = deviceID()) {
    control_->post("/devices/" + *device, {{"status", "ACTIVE"}});
  }
  if (*model_->phase != Phase::signedOut) {
    if (!co_await disconnect()) co_return "disconnect";
  }
  observed->leased = liveConnections().size();
  if (*model_->phase != Phase::signedOut && !co_await signOut()) co_return "sign-out";
  co_return "";
}

// Each request of every flow, with each kind of bad reply: a client error (400), a server error
// (503), a body that is not the JSON it should be, and a body over the 2,000,000-byte bound.
// Status faults answer without doing the request; bad bodies replace the reply of a request the
// service did carry out (a connection made whose reply the client never read).
std::vector<Row> badReplyRows() {
  struct Request {
    std::string name, method, path;
    Start start;
    Action action;
    Phase phase;  // where the flow lands when the request fails
    std::string blocked;
    // How the request travels: through the tunnel, whose relay refuses an oversized reply as a
    // whole (no reply is `tunnelUnavailable`), or directly.
    bool routed = false;
    double operationSeconds = 0;  // long enough for the client to ask how the operation is going
    bool optional = false;        // a failure only leaves its part out
  };
  const std::string connection = "/api/v1/vpn/connections/*";
  const std::vector<Request> requests{
      {"sign-in: token", "POST", "/realms/tavixvpn/protocol/openid-connect/token", Start::signedOut,
       Action::signIn, Phase::signedOut, "no"},
      {"sign-in: identity", "GET", "/api/v1/identity", Start::signedOut, Action::signIn,
       Phase::signedOut, "no"},
      {"account load: /me", "GET", "/api/v1/me", Start::signedOut, Action::signIn, Phase::signedOut,
       "no"},
      {"account load: access", "GET", "/api/v1/me/access", Start::signedOut, Action::signIn,
       Phase::signedOut, "no"},
      {"account load: locations", "GET", "/api/v1/locations", Start::signedOut, Action::signIn,
       Phase::signedOut, "no"},
      {"account load: subscription", "GET", "/api/v1/billing/subscription", Start::signedOut,
       Action::signIn, Phase::disconnected, "no", false, 0, true},
      {"registration", "POST", "/api/v1/devices", Start::noDevice, Action::connect,
       Phase::disconnected, "no"},
      {"connect", "POST", "/api/v1/vpn/connections", Start::disconnected, Action::connect,
       Phase::disconnected, "no"},
      {"connect: operation", "GET", "/api/v1/operations/*", Start::disconnected, Action::connect,
       Phase::disconnected, "no", false, 1.0},
      {"renewal", "POST", connection, Start::connected, Action::renew, Phase::reconnecting, "no",
       true},
      {"switch", "POST", connection, Start::connected, Action::switchLocation, Phase::blocked,
       "yes", true},
      {"release", "DELETE", connection, Start::connected, Action::disconnect, Phase::disconnected,
       "no"},
  };
  struct Kind {
    std::string name;
    json fault;  // for /faults/reply, without method and path
    std::string key;
  };
  const std::vector<Kind> kinds{
      {"400", {{"status", 400}}, "requestFailed"},
      {"503", {{"status", 503}}, "requestFailed"},
      {"malformed", {{"body", "{\"id\":"}}, "networkError"},
      {"oversized", {{"padTo", 2000001}}, "invalidResponse"},
  };
  std::vector<Row> rows;
  for (const Request& r : requests) {
    for (const Kind& k : kinds) {
      json fault = k.fault;
      fault["method"] = r.method;
      fault["path"] = r.path;
      // A renewal is retried after the monitor's pause: every one fails.
      fault["count"] = r.action == Action::renew ? -1 : 1;
      const double seconds = r.operationSeconds;
      std::string key = k.key;
      if (r.optional) key = "-";
      if (r.routed && k.name == "oversized") key = "tunnelUnavailable";
      rows.push_back({r.name + " " + k.name, r.start, r.action,
                      [fault, seconds](FaultMatrixDriver& d) {
                        d.post("/settings", {{"operationSeconds", seconds}});
                        d.reply(fault);
                      },
                      key, r.phase, r.blocked, 10s});
    }
  }
  return rows;
}

TEST_F(FaultMatrixDriver, FaultMatrix) {
  using D = FaultMatrixDriver;
  const std::string token = "/realms/tavixvpn/protocol/openid-connect/token";
  const std::string connections = "/api/v1/vpn/connections";
  // Bounds: request failures at once (well inside the transport's own time-outs); a pending
  // operation 150 s of uptime plus one poll; a tunnel start 150 status reads 200 ms apart; a
  // provider message 22 s; the monitor's 2 s poll and 3 s pause after a failure.
  const std::vector<Row> faults{
      // Sign-in and account loading.
      {"sign-in: rate limited 429", Start::signedOut, Action::signIn,
       [](D& d) {
         d.post("/faults/rate-limit", {{"count", 1}});
       },
       "loginRateLimited", Phase::signedOut, "no", 10s},
      {"connect: operation FAILED", Start::disconnected, Action::connect,
       [](D& d) { d.operations("fail", "connect"); }, "requestFailed", Phase::disconnected, "no",
       10s},
      {"connect: operation hangs", Start::disconnected, Action::connect,
       [](D& d) { d.operations("hold", "connect"); }, "operationTimedOut", Phase::disconnected,
       "no", 160s},
      {"connect: access denied", Start::disconnected, Action::connect,
       [](D& d) {
         d.post("/faults/access",
                {{"email", kEmail}, {"allowed", false}, {"denialCode", "NO_ACTIVE_SUBSCRIPTION"}});
       },
       "ACCESS_DENIED", Phase::disconnected, "no", 10s},
      // While connected (renewals measured from the moment they fell due).
      {"renewal: device revoked", Start::connected, Action::renew,
       [](D& d) {
         d.post("/faults/revoke-device", {{"deviceId", *d.deviceID()}});
       },
       "DEVICE_REVOKED", Phase::blocked, "yes", 10s},
      {"switch: operation FAILED", Start::connected, Action::switchLocation,
       [](D& d) { d.operations("fail", "switch"); }, "requestFailed", Phase::blocked, "yes", 10s},
      {"release: operation FAILED", Start::connected, Action::disconnect,
       [](D& d) { d.operations("fail", "delete"); }, "requestFailed", Phase::disconnected, "no",
       10s},
      // Sessions.
      {"session revoked", Start::disconnected, Action::refresh,
       [](D& d) { d.post("/sessions/" + d.sessionID().value_or("none") + "/end"); },
       "signInRequired", Phase::disconnected, "no", 10s},
      {"session expired", Start::disconnected, Action::refresh,
       [](D& d) { d.advanceServiceClock(4000); }, "signInRequired", Phase::disconnected, "no", 10s},
      {"session expired while connected", Start::connected, Action::renew,
       [](D& d) { d.advanceServiceClock(4000); }, "signInRequired", Phase::blocked, "yes", 10s},
      // The tunnel.
      {"tunnel never connects", Start::disconnected, Action::connect,
       [](D& d) { d.tunnelFault("never-connect"); }, "tunnelStartTimedOut", Phase::blocked, "yes",
       40s},
      {"tunnel fails to start", Start::disconnected, Action::connect,
       [](D& d) { d.tunnelFault("fail-start"); }, "tunnelStartFailed", Phase::disconnected, "no",
       10s},
      {"tunnel drops later", Start::connected, Action::watch,
       [](D& d) { d.tunnelFault("drop", 500); }, "tunnelUnavailable", Phase::reconnecting, "no",
       10s},
      {"tunnel stops answering health", Start::connected, Action::watch,
       [](D& d) { d.tunnelFault("no-health"); }, "tunnelUnavailable", Phase::reconnecting, "no",
       30s},
      {"tunnel service restarted", Start::connected, Action::watch,
       [](D& d) {
         d.daemon().stop();
         d.daemon().start();
       },
       "tunnelUnavailable", Phase::reconnecting, "no", 10s},
  };

  // VZ_FAULT_ROWS=text runs only the rows whose name holds the text; VZ_FAULT_PART=i/n only every
  // n-th row from the i-th on (0 <= i < n), so that parts of the matrix can run side by side.
  std::vector<Row> rows;
  const char* only = std::getenv("VZ_FAULT_ROWS");
  int part = 0;
  int parts = 1;
  if (const char* value = std::getenv("VZ_FAULT_PART")) {
    ASSERT_EQ(std::sscanf(value, "%d/%d", &part, &parts), 2) << value;
    ASSERT_TRUE(parts > 0 && part >= 0 && part < parts) << value;
  }
  int index = 0;
  for (const auto& list : {badReplyRows(), faults}) {
    for (const Row& row : list) {
      if (index++ % parts != part) continue;
      if (only == nullptr || row.name.find(only) != std::string::npos) rows.push_back(row);
    }
  }

  control_->post("/settings", {{"operationSeconds", 0.0}});
  std::ostringstream table;
  char line[512];
  std::snprintf(line, sizeof line, "%-36s | %-12s | %-20s | %-12s | %-7s | %8s | %7s | %s\n",
                "fault", "start", "error key", "phase", "blocked", "took s", "bound s",
                "leased after");
  table << line << std::string(120, '-') << "\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Observed o = loop_.run(runRow(row));
    std::snprintf(line, sizeof line,
                  "%-36s | %-12s | %-20s | %-12s | %-7s | %8.2f | %7lld | %zu%s%s\n",
                  row.name.c_str(), startName(row.start), o.key.c_str(), o.phase.c_str(),
                  o.blocked.c_str(), o.seconds, static_cast<long long>(row.bound.count()), o.leased,
                  o.failure.empty() ? "" : "  FAILED: ", o.failure.c_str());
    table << line;
    EXPECT_EQ(o.failure, "");
    EXPECT_EQ(o.leased, 0u) << control_->get("/state").dump();
    if (row.key != "?") {
      EXPECT_EQ(o.key, row.key);
    }
    EXPECT_EQ(o.phase, AppModel::rawValue(row.phase));
    if (row.blocked != "?") {
      EXPECT_EQ(o.blocked, row.blocked);
    }
    EXPECT_LE(o.seconds, std::chrono::duration<double>(row.bound).count());
  }
  std::printf("\nFault matrix (bound: uptime from the action to the outcome)\n%s\n",
              table.str().c_str());

  // Secrets: none of the planted or issued values outside the secret store.
  const auto found = leaks();
  std::printf(
      "Secrets checked: %zu values across %zu log lines, %zu error texts, files, the "
      "tunnel service log and command lines; found %zu\n",
      secrets_.size(), lines_.size(), errorTexts_.size(), found.size());
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_TRUE(control_->get("/refused").empty());
}

// ---- the soak ----

struct Figures {
  int cycle = 0;
  long fds = 0;
  long threads = 0;
  long rssKiB = 0;
  std::size_t leased = 0;
  long installationItems = 0;
  std::size_t serviceKiB = 0;  // the in-process simulator's records and request log, as JSON
};

// The items of the client's keychain service whose account begins with `prefix`, counted on the
// Secret Service itself (the store's own interface reads one account at a time).
long keychainItems(const std::string& prefix) {
  const auto keychain = std::dynamic_pointer_cast<Keychain>(Authentication::makeDefaultKeychain());
  if (!keychain) return -1;
  GError* error = nullptr;
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), keychain->service.data());
  GList* items =
      secret_service_search_sync(nullptr, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  if (error) {
    g_error_free(error);
    return -1;
  }
  long count = 0;
  for (GList* node = items; node; node = node->next) {
    GHashTable* attributes = secret_item_get_attributes(static_cast<SecretItem*>(node->data));
    const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
    if (account && std::string_view(account).starts_with(prefix)) ++count;
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  return count;
}

Figures figuresAt(int cycle, ClientProofsTest& test) {
  Figures f;
  f.cycle = cycle;
  f.fds = countEntries("/proc/self/fd");
  f.threads = statusField("Threads");
  f.rssKiB = statusField("VmRSS");
  f.leased = test.liveConnections().size();
  f.serviceKiB =
      (test.control_->get("/requests").dump().size() + test.control_->get("/state").dump().size()) /
      1024;
  f.installationItems = keychainItems("installation:");
  return f;
}

TEST_F(ClientProofsTest, Soak) {
  // Each cycle waits for the monitor's 2 s polls (about 7 s a cycle), so CI runs a few.
  const int cycles = std::max(1, envInt("VZ_SOAK_CYCLES", underSanitizer() ? 3 : 5));
  {
    std::lock_guard lock(linesMutex_);
    keepLines_ = false;
  }
  const int every = std::clamp(cycles / 4, 1, 50);
  control_->post("/settings", {{"operationSeconds", 0.0}, {"leaseSeconds", 120}});
  std::vector<Figures> figures;
  auto soak = [&]() -> Task<std::string> {
    if (!co_await signIn()) co_return "sign-in";
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      if (!co_await connect()) co_return "connect " + std::to_string(cycle);
      if (!co_await renew()) co_return "renew " + std::to_string(cycle);
      const std::string there = cycle % 2 ? "us" : "eu";
      if (!co_await switchTo(there)) co_return "switch " + std::to_string(cycle);
      if (liveConnections().size() > 1) co_return "two leased at " + std::to_string(cycle);
      if (!co_await disconnect()) co_return "disconnect " + std::to_string(cycle);
      if (*model_->phase != Phase::disconnected || model_->errorKey.get()) {
        co_return "cycle " + std::to_string(cycle) + " ended " +
            std::string(AppModel::rawValue(*model_->phase)) + " " +
            model_->errorKey.get().value_or("");
      }
      if (cycle == 1 || cycle % every == 0) figures.push_back(figuresAt(cycle, *this));
    }
    co_return "";
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop_.run(soak()), "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("\nSoak: %d cycles of connect, renew, switch, disconnect in %.1f s\n", cycles,
              seconds);
  std::printf("%6s | %5s | %7s | %9s | %6s | %18s | %s\n", "cycle", "fds", "threads", "RSS KiB",
              "leased", "installation items", "simulator JSON KiB");
  for (const auto& f : figures) {
    std::printf("%6d | %5ld | %7ld | %9ld | %6zu | %18ld | %zu\n", f.cycle, f.fds, f.threads,
                f.rssKiB, f.leased, f.installationItems, f.serviceKiB);
  }
  ASSERT_FALSE(figures.empty());
  if (figures.size() > 1 && figures.back().cycle > figures.front().cycle) {
    std::printf("RSS growth after cycle %d: %.1f KiB a cycle\n", figures.front().cycle,
                double(figures.back().rssKiB - figures.front().rssKiB) /
                    (figures.back().cycle - figures.front().cycle));
  }
  // Bounded growth after the first cycle: a few descriptors and threads (pools that grow to
  // their size on demand), and RSS within 16 MiB plus 100 KiB a cycle. The in-process
  // simulator's records and request log grow with every cycle and count in this process's RSS.
  const Figures& first = figures.front();
  if (underSanitizer()) {
    std::printf("RSS not bounded here: AddressSanitizer keeps freed memory in quarantine\n");
  }
  for (const auto& f : figures) {
    EXPECT_LE(f.fds, first.fds + 4) << "cycle " << f.cycle;
    EXPECT_LE(f.threads, first.threads + 2) << "cycle " << f.cycle;
    if (!underSanitizer()) {
      EXPECT_LE(f.rssKiB, first.rssKiB + 16 * 1024 + 100 * (f.cycle - first.cycle))
          << "cycle " << f.cycle;
    }
    EXPECT_EQ(f.leased, 0u) << "cycle " << f.cycle;
    EXPECT_EQ(f.installationItems, 1) << "cycle " << f.cycle;
  }
}

// ---- idle cost ----

TEST_F(ClientProofsTest, IdleCost) {
  const int seconds = envInt("VZ_IDLE_SECONDS", 6);
  std::uint64_t disconnected = 0;
  std::uint64_t connected = 0;
  auto measure = [&]() -> Task<std::string> {
    if (!co_await signIn()) co_return "sign-in";
    co_await sleep(1s);
    std::uint64_t before = loop_.wakeups;
    co_await sleep(std::chrono::seconds(seconds));
    disconnected =
        std::max<std::uint64_t>(loop_.wakeups - before, 1) - 1;  // less the sleep's own timer
    if (!co_await connect()) co_return "connect";
    co_await sleep(1s);
    before = loop_.wakeups;
    co_await sleep(std::chrono::seconds(seconds));
    connected = std::max<std::uint64_t>(loop_.wakeups - before, 1) - 1;
    if (!co_await disconnect()) co_return "disconnect";
    co_return "";
  };
  EXPECT_EQ(loop_.run(measure()), "");
  const double polls = seconds / 2.0;
  std::printf(
      "\nIdle cost over %d s: signed in and disconnected %llu executor wake-ups; "
      "connected %llu (%.1f per 2 s monitor poll)\n",
      seconds, static_cast<unsigned long long>(disconnected),
      static_cast<unsigned long long>(connected), connected / polls);
  // Disconnected, only the 300 s keep-alive may run. Connected, only the monitor's 2 s poll:
  // one timer and the few callbacks of its health message and reply.
  EXPECT_EQ(disconnected, 0u);
  EXPECT_LE(connected, static_cast<std::uint64_t>((polls + 1) * 8));
  EXPECT_GE(connected, static_cast<std::uint64_t>(polls - 1));
}

}  // namespace
}  // namespace vz
