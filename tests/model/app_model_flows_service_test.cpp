// The connection flows against the simulated service over real HTTPS, with the real keychain
// (run under tests/support/with_secret_service.sh): a flow stopped at any point where it stores
// its record leaves nothing leased once a new model disconnects, and every replayed request
// carries its first Idempotency-Key; and a whole session of connect, renew, switch, disconnect,
// a failing operation and a revoked device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/auth/authentication.h"
#include "app/platform/process_info.h"
#include "core/api_client.h"
#include "core/environment.h"
#include "core/keychain.h"
#include "tests/model/model_fakes.h"
#include "tests/model/password_grant_session.h"
#include "tests/model/service_harness.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Phase = AppModel::Phase;

// The keychain service name every model in these tests uses, so a second model built over a fresh
// Keychain reads the record the first one wrote.
constexpr const char* kService = "zez.uviduvureda.zivud.flows-test";

// Counts the writes of the record; at the chosen one keeps what was written and arms the
// transport to stop the flow right after its next request.
class StoppingStore final : public SecretStore {
 public:
  // Reads and removals pass straight through to the real store; only writes are counted.
  explicit StoppingStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  std::optional<Bytes> read(const std::string& account) const override {
    return inner_->read(account);
  }
  void write(const Bytes& data, const std::string& account) override {
    // The inner write comes first, so the bytes kept in stopped are exactly what the keychain
    // holds when the flow is cut.
    inner_->write(data, account);
    // writes counts every write over the model's life, and the test sets stopAt relative to it: if
    // two writes came before the flow and the row asks for its third, stopAt is 5 and the fifth
    // write arms the transport.
    if (++writes == stopAt) {
      stopped = data;
      armed = true;
    }
  }
  void remove(const std::string& account) override { inner_->remove(account); }

  int writes = 0;
  // Writes start counting at 1, so -1 never matches and the store stays disarmed until a test sets
  // it.
  int stopAt = -1;
  std::optional<Bytes> stopped;
  bool armed = false;

 private:
  std::shared_ptr<SecretStore> inner_;
};

// Once armed, sends the next request and then stops the flow before its reply is used: the
// request reached the service, its answer never reached the record (a crash at that point).
class StoppingTransport final : public HTTPTransport {
 public:
  // store_ is not owned; each row keeps its StoppingStore alive for as long as this transport is
  // used.
  StoppingTransport(std::shared_ptr<HTTPTransport> inner, StoppingStore* store)
      : inner_(std::move(inner)), store_(store) {}
  Task<HTTPResponse> send(URLRequest request) override {
    // armed is read and cleared before the await, so only the single request sent right after the
    // chosen write is affected.
    const bool stopAfter = store_->armed;
    store_->armed = false;
    HTTPResponse reply = co_await inner_->send(std::move(request));
    // onStop runs only after the inner send has returned, so the service has acted on the request
    // before the model's tasks are cancelled.
    if (stopAfter && onStop) onStop();
    co_return reply;
  }
  std::function<void()> onStop;

 private:
  std::shared_ptr<HTTPTransport> inner_;
  StoppingStore* store_;
};

class AppModelFlowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write to and remove from the real keychain, so they only run when the wrapper
    // script has set up a private Secret Service.
    if (std::getenv("VZ_SECRET_SERVICE") == nullptr ||
        std::string(std::getenv("VZ_SECRET_SERVICE")) != "private") {
      GTEST_SKIP() << "needs a private Secret Service: run under "
                      "tests/support/with_secret_service.sh";
    }
    // The process id keeps the simulator's directory apart from that of any other run.
    dir_ =
        std::filesystem::temp_directory_path() / ("vz-flows-service-" + std::to_string(::getpid()));
    service_ = std::make_unique<sim::ServiceSim>(sim::ServiceSim::Options{dir_, "", 0, 0, false});
    service_->start();
    // control_ drives the simulator's control port: reset, settings, faults, its clock, and
    // queries of leases and of the idempotency keys it saw.
    control_ = std::make_unique<test::SimControl>(service_->controlPort());
    // direct_ is the unwrapped transport to the service, shared by the auth sessions and by any
    // model that needs no stopping.
    direct_ = test::transportTo(*service_);
    // Global state read by the model; TearDown puts it back.
    UserDefaults::setStandard(defaults_);
    ProcessInfo::setArguments({"vudedarezor"});
  }

  void TearDown() override {
    // A skipped SetUp leaves service_ null and nothing to undo.
    if (!service_) return;
    UserDefaults::setStandard(nullptr);
    ProcessInfo::setArguments({});
    service_->stop();
    std::filesystem::remove_all(dir_);
  }

  // Every model runs on loop_, and each scenario is driven to its end with loop_.run.
  std::shared_ptr<AppModel> makeModel(std::shared_ptr<AuthenticationSession> auth,
                                      std::shared_ptr<HTTPTransport> transport,
                                      std::shared_ptr<SecretStore> store,
                                      std::shared_ptr<TunnelManaging> tunnel) {
    return AppModel::make({.tunnel = std::move(tunnel),
                           .auth = std::move(auth),
                           .transport = std::move(transport),
                           .store = std::move(store),
                           .executor = &loop_,
                           .urlOpener = std::make_shared<test::RecordingURLOpener>()});
  }

  // Its shift is moved together with the simulator's clock so the model's timers see the same
  // passage of time as the service.
  test::ShiftedLoop loop_;
  std::filesystem::path dir_;
  std::unique_ptr<sim::ServiceSim> service_;
  std::unique_ptr<test::SimControl> control_;
  std::shared_ptr<DirectTransport> direct_;
  std::shared_ptr<test::MemoryUserDefaults> defaults_ =
      std::make_shared<test::MemoryUserDefaults>();
};

enum class Flow { connect, switchLocation, release };

// Waits until the model's work task has ended.
Task<bool> workEnded(std::shared_ptr<AppModel> model) {
  // A work task never started doesn't count as ended, and busy must also have dropped.
  auto ended = [model] { return model->work && model->work.isDone() && !*model->busy; };
  co_return co_await test::eventually(ended);
}

Task<bool> signedIn(std::shared_ptr<AppModel> model) {
  model->signIn("active@example.test", "demo-active", "", false);
  const bool ended = co_await workEnded(model);
  // A successful sign-in leaves the model disconnected; any other phase is taken as failure.
  co_return ended&& * model->phase == Phase::disconnected;
}

Task<bool> connected(std::shared_ptr<AppModel> model) {
  model->connect();
  // Connected, and the first renewal (sent by the first healthy poll) is done.
  auto up = [model] {
    // A finite lastRenewUptime is taken as the sign that the first renewal has run.
    return *model->phase == Phase::connected && !*model->busy &&
           std::isfinite(model->lastRenewUptime);
  };
  co_return co_await test::eventually(up);
}

// Cancels every task of the model and waits until they have ended.
Task<> dropTasks(std::shared_ptr<AppModel> model) {
  // All three are cancelled before waiting; an unset task counts as ended, and the wait's result
  // is ignored, so this returns even if a task never ends.
  model->work.cancel();
  model->monitor.cancel();
  model->sessionKeepAlive.cancel();
  auto ended = [model] {
    return (!model->work || model->work.isDone()) && (!model->monitor || model->monitor.isDone()) &&
           (!model->sessionKeepAlive || model->sessionKeepAlive.isDone());
  };
  (void)co_await test::eventually(ended);
}

struct CrashOutcome {
  // Filled with a short name of the step that went wrong.
  std::string failure;  // empty when the scenario ran through
  // The attempt inside the record as written at the stop; checked against the keys the service
  // saw.
  std::optional<Attempt> recorded{};
  // The next model's error after its disconnect; every row expects none.
  std::optional<std::string> errorAfterDisconnect{};
};

TEST_F(AppModelFlowsServiceTest, AFlowStoppedWhereItStoresItsRecordIsReleasedByTheNextModel) {
  struct Row {
    const char* name;
    Flow flow;
    int write;  // the record's write (counted from the flow's start) after which it stops
  };
  // One row per record write of each flow, so the stop falls after every write and the request
  // that follows it.
  const std::vector<Row> rows{
      {"connect: new record", Flow::connect, 1},
      {"connect: device registered", Flow::connect, 2},
      {"connect: attempt recorded", Flow::connect, 3},
      {"connect: operation recorded", Flow::connect, 4},
      {"connect: connection recorded", Flow::connect, 5},
      {"switch: attempt recorded", Flow::switchLocation, 1},
      {"switch: operation recorded", Flow::switchLocation, 2},
      {"switch: connection recorded", Flow::switchLocation, 3},
      {"release: disconnect key recorded", Flow::release, 1},
      {"release: deletion recorded", Flow::release, 2},
      {"release: attempt cleared", Flow::release, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a reset service, sharing nothing with the row before.
    control_->post("/reset");
    control_->post("/settings", {{"operationSeconds", 0.0}});
    auto keychain = std::make_shared<Keychain>(kService);
    auto store = std::make_shared<StoppingStore>(keychain);
    auto transport = std::make_shared<StoppingTransport>(direct_, store.get());
    auto auth = std::make_shared<test::PasswordGrantSession>(direct_);
    auto model = makeModel(auth, transport, store, std::make_shared<test::LiveTunnel>());
    // A weak pointer lets the test drop the model without this callback keeping it alive;
    // cancelling work and monitor stands in for the process dying.
    transport->onStop = [weak = std::weak_ptr<AppModel>(model)] {
      if (auto m = weak.lock()) {
        m->work.cancel();
        m->monitor.cancel();
      }
    };

    auto scenario = [&]() -> Task<CrashOutcome> {
      CrashOutcome outcome;
      if (!co_await signedIn(model)) co_return CrashOutcome{"sign-in"};
      // Removing the stored record and the one in memory makes the connect register a new device,
      // which is why "device registered" is one of its writes.
      keychain->remove(*model->accountKey);  // a clean computer for every row
      model->installation.reset();
      if (row.flow == Flow::connect) {
        // Counting from the writes already made keeps sign-in's writes out of the row's numbering.
        store->stopAt = store->writes + row.write;
        model->connect();
      } else {
        // Switch and release rows first connect fully and only then start counting.
        if (!co_await connected(model)) co_return CrashOutcome{"connect"};
        store->stopAt = store->writes + row.write;
        if (row.flow == Flow::switchLocation) {
          model->selectedLocation = std::string("us");
          model->switchLocation();
        } else {
          model->disconnect();
        }
      }
      if (!co_await workEnded(model)) co_return CrashOutcome{"flow"};
      // The first model must do nothing more once its successor starts over the same keychain and
      // service.
      co_await dropTasks(model);
      // No stop means the flow made fewer writes than the row asks for.
      if (!store->stopped) co_return CrashOutcome{"never stopped"};
      outcome.recorded = JSON::makeDecoder().decode<Installation>(*store->stopped).attempt;
      // Only the keychain and the service carry state over to the next model.
      model.reset();

      // A new run over the same keychain and service.
      auto next = makeModel(auth, direct_, std::make_shared<Keychain>(kService),
                            std::make_shared<test::LiveTunnel>());
      // The next model reads what the stopped flow left, and its one disconnect must release any
      // lease or request still in flight.
      co_await next->loadAccount();
      next->disconnect();
      if (!co_await workEnded(next)) co_return CrashOutcome{"disconnect"};
      outcome.errorAfterDisconnect = next->errorKey.get();
      if (next->installation && next->installation->attempt) outcome.failure = "attempt left";
      co_await dropTasks(next);
      co_return outcome;
    };
    const CrashOutcome outcome = loop_.run(scenario());

    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.errorAfterDisconnect, std::nullopt);
    // No lease may remain; the service's state is printed when one does.
    EXPECT_TRUE(control_->liveConnections().empty()) << control_->get("/state").dump();
    // The simulator's list of refused requests must stay empty.
    EXPECT_TRUE(control_->get("/refused").empty());
    // Every request that changes the server, replays included, carries the one key of its
    // request; the key recorded at the stop is the one the service saw.
    for (const char* method : {"POST", "DELETE"}) {
      // keysOf maps each request line to the Idempotency-Keys seen on it, in order; renewals and
      // lines outside the connections API are not checked.
      for (const auto& [line, keys] : control_->keysOf(method)) {
        if (line.find("/vpn/connections") == std::string::npos || line.ends_with("/renew"))
          continue;
        ASSERT_FALSE(keys.empty());
        EXPECT_FALSE(keys.front().empty()) << line;
        // Replays of a line must reuse its first key, so the set of keys holds one entry.
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << line;
      }
    }
    if (outcome.recorded) {
      const auto& a = *outcome.recorded;
      auto keys = control_->keysOf("POST");
      // A switch with a known connection is matched against its switch-location line; every other
      // attempt against the connection POST.
      const std::string line =
          a.kind == "switch" && a.connectionID
              ? "POST /api/v1/vpn/connections/" + *a.connectionID + "/switch-location"
              : "POST /api/v1/vpn/connections";
      // With no operation id recorded, the stop came between sending and reading the reply, so the
      // next model must send it again: two requests on the line.
      if (a.kind == "switch" && !a.operationID) {
        EXPECT_EQ(keys[line].size(), 2u) << "the switch is replayed";
      }
      if (a.kind == "connect" && !a.operationID) {
        EXPECT_EQ(keys[line].size(), 2u) << "the connect is replayed";
      }
      // Release rows compare the recorded attempt as a connect; the key recorded at the stop must
      // be the first key the service saw on that line.
      if (!keys[line].empty() &&
          a.kind == (row.flow == Flow::switchLocation ? "switch" : "connect")) {
        EXPECT_EQ(keys[line].front(), a.key) << line;
      }
      // A recorded disconnect key must be the first key of the DELETE, and without a disconnect
      // operation id that deletion was sent a second time.
      if (a.disconnectKey) {
        const auto deletes = control_->keysOf("DELETE");
        const auto it = deletes.find("DELETE /api/v1/vpn/connections/" + *a.connectionID);
        ASSERT_NE(it, deletes.end());
        EXPECT_EQ(it->second.front(), *a.disconnectKey);
        if (!a.disconnectOperationID) {
          EXPECT_EQ(it->second.size(), 2u) << "the deletion is replayed";
        }
      }
    }
  }
}

// Records whose request the service refuses for good, or whose operation it has forgotten, as
// the service itself leaves them: each is released by one disconnect, and the next connect
// works.
TEST_F(AppModelFlowsServiceTest, ARecordTheServiceRefusesForGoodIsReleasedByOneDisconnect) {
  enum class Stuck {
    switchLeaseEnded,
    switchConnectionPurged,
    connectLocationWithdrawn,
    switchOperationForgotten,
    deletionForgotten,
  };
  struct Row {
    const char* name;
    Stuck stuck;
  };
  const std::vector<Row> rows{
      {"switch unanswered, the old lease ended meanwhile", Stuck::switchLeaseEnded},
      {"switch unanswered, the old connection purged", Stuck::switchConnectionPurged},
      {"connect unanswered, the location withdrawn", Stuck::connectLocationWithdrawn},
      {"switch answered, its operation forgotten", Stuck::switchOperationForgotten},
      {"deletion under way, its operation forgotten", Stuck::deletionForgotten},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    control_->post("/reset");
    // Tokens last a day so that moving the service clock by 700 s below doesn't end them.
    control_->post("/settings", {{"operationSeconds", 0.0}, {"accessTokenSeconds", 86400}});
    auto keychain = std::make_shared<Keychain>(kService);
    auto auth = std::make_shared<test::PasswordGrantSession>(direct_);
    auto model = makeModel(auth, direct_, keychain, std::make_shared<test::LiveTunnel>());
    // The POST on that path is answered 503 and so leaves its attempt unanswered in the record.
    const auto unanswered = [&](const std::string& path) {
      control_->post("/faults/status", {{"path", path}, {"method", "POST"}, {"status", 503}});
    };
    // The operation's status lookup answers 404 with OPERATION_NOT_FOUND.
    const auto forgotten = [&](const std::string& operationID) {
      control_->post("/faults/status", {{"path", "/api/v1/operations/" + operationID},
                                        {"status", 404},
                                        {"code", "OPERATION_NOT_FOUND"},
                                        {"count", -1}});
    };

    auto scenario = [&]() -> Task<std::string> {
      if (!co_await signedIn(model)) co_return "sign-in";
      keychain->remove(*model->accountKey);
      model->installation.reset();

      if (row.stuck == Stuck::connectLocationWithdrawn) {
        unanswered("/api/v1/vpn/connections");
        model->connect();
        if (!co_await workEnded(model)) co_return "connect";
        // After the unanswered connect, its location is removed so the service refuses any replay
        // of that POST.
        control_->post("/locations/eu", {{"remove", true}});
      } else if (row.stuck == Stuck::deletionForgotten) {
        if (!co_await connected(model)) co_return "connect";
        // The deletion's operation is held, so the disconnect records its operation id and then
        // waits on it.
        control_->post("/faults/operations",
                       {{"outcome", "hold"}, {"kind", "delete"}, {"count", 1}});
        model->disconnect();
        auto deleting = [&] {
          return model->installation && model->installation->attempt &&
                 model->installation->attempt->disconnectOperationID;
        };
        if (!co_await test::eventually(deleting)) co_return "deletion";
        // The disconnect is cancelled only once disconnectOperationID is recorded, then that
        // operation is made unknown to the service.
        model->work.cancel();
        if (!co_await workEnded(model)) co_return "cancel the disconnect";
        forgotten(*model->installation->attempt->disconnectOperationID);
      } else {
        if (!co_await connected(model)) co_return "connect";
        const std::string old = model->connection->id;
        if (row.stuck == Stuck::switchOperationForgotten) {
          control_->post("/faults/operations",
                         {{"outcome", "fail"}, {"kind", "switch"}, {"count", 1}});
        } else {
          unanswered("/api/v1/vpn/connections/" + old + "/switch-location");
        }
        model->selectedLocation = std::string("us");
        model->switchLocation();
        if (!co_await workEnded(model)) co_return "switch";
        // For a failed switch the recorded operation is made unknown; value_or only keeps the call
        // valid, and the check that follows still needs an attempt.
        if (row.stuck == Stuck::switchOperationForgotten) {
          forgotten(model->installation->attempt->operationID.value_or("none"));
        } else {
          // Only the service's clock moves, so the old lease ends on the service while the model
          // still holds its unanswered switch.
          control_->post("/clock", {{"advanceSeconds", 700}});
          if (row.stuck == Stuck::switchConnectionPurged) {
            control_->post("/connections/purge-expired");
          }
        }
      }
      // Each case must have left an attempt in the record, or the release below proves nothing.
      if (!model->installation->attempt) co_return "nothing recorded";

      // One disconnect must clear the error, the attempt in memory and in the keychain, and every
      // lease.
      model->disconnect();
      if (!co_await workEnded(model)) co_return "disconnect";
      if (model->errorKey.get()) co_return "release failed: " + *model->errorKey.get();
      if (model->installation->attempt) co_return "attempt left in memory";
      const auto stored = keychain->read(*model->accountKey);
      if (!stored || JSON::makeDecoder().decode<Installation>(*stored).attempt) {
        co_return "attempt left in the keychain";
      }
      if (!control_->liveConnections().empty()) co_return "leased after the release";

      // After the release a new connect must still succeed.
      model->selectedLocation = std::string("us");
      if (!co_await connected(model)) co_return "connect after the release";
      model->disconnect();
      if (!co_await workEnded(model)) co_return "last disconnect";
      co_await dropTasks(model);
      co_return "";
    };
    EXPECT_EQ(loop_.run(scenario()), "");
    EXPECT_TRUE(control_->liveConnections().empty()) << control_->get("/state").dump();
    EXPECT_TRUE(control_->get("/refused").empty());
    // The keychain is real and shared by the rows, so each row removes its own record.
    if (model->accountKey) keychain->remove(*model->accountKey);
  }
}

// The identity server failing the token refresh is no answer of the API's: the release keeps
// its record, and once tokens can be had again the next release ends the lease.
TEST_F(AppModelFlowsServiceTest, AReleaseWithoutATokenKeepsTheRecordForTheNextOne) {
  auto keychain = std::make_shared<Keychain>(kService);
  // The real Authentication is used, so every request's token refresh goes through the identity
  // server's token endpoint.
  auto auth = Authentication::make(*direct_, keychain);
  auto model = makeModel(auth, direct_, keychain, std::make_shared<test::LiveTunnel>());
  // Tokens this short are refreshed before every request.
  control_->post("/settings", {{"operationSeconds", 0.0}, {"accessTokenSeconds", 60}});
  // Path of the token endpoint, used as the fault target below.
  const std::string tokenPath =
      URL::parse(Environment::identityIssuer() + "/protocol/openid-connect/token")
          ->percentEncodedPath();

  auto scenario = [&]() -> Task<std::string> {
    if (!co_await signedIn(model)) co_return "sign-in";
    keychain->remove(*model->accountKey);
    model->installation.reset();
    if (!co_await connected(model)) co_return "connect";
    // Stopping the tasks keeps the monitor from renewing or touching the record while
    // releaseServerConnection is called directly.
    co_await dropTasks(model);
    const auto leased = model->installation->attempt;
    if (!leased || !leased->connectionID) co_return "nothing recorded";

    // A single 404, then a single 410, from the token endpoint: each release must throw
    // AccessTokenFailure, keep the record with the same connection and leave the lease live.
    for (const int status : {404, 410}) {
      control_->post("/faults/status", {{"path", tokenPath}, {"status", status}, {"count", 1}});
      // Starting at "released" makes a release that returns without throwing count as a failure.
      std::string failure = "released";
      try {
        co_await model->releaseServerConnection();
      } catch (const AccessTokenFailure&) {
        failure = "";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty())
        co_return "with the token refresh answered " + std::to_string(status) + ": " + failure;
      const auto stored = keychain->read(*model->accountKey);
      const auto kept = JSON::makeDecoder().decode<Installation>(stored.value()).attempt;
      if (!kept || kept->connectionID != leased->connectionID) co_return "record lost";
      if (control_->liveConnections().size() != 1) co_return "the lease ended without a request";
    }

    // Each fault was used up, so this release gets a token and must end the lease and clear the
    // attempt.
    co_await model->releaseServerConnection();
    if (model->installation->attempt) co_return "attempt left";
    co_return "";
  };
  EXPECT_EQ(loop_.run(scenario()), "");
  EXPECT_TRUE(control_->liveConnections().empty()) << control_->get("/state").dump();
  if (model->accountKey) keychain->remove(*model->accountKey);
  // Authentication keeps its session beyond the model; it is reset for the next test.
  auth->resetSession();
}

TEST_F(AppModelFlowsServiceTest, ConnectRenewSwitchDisconnectAFailedOperationAndARevokedDevice) {
  // Gives the DEVICE_REVOKED code a text for the error checks below.
  test::TestResources resources({{"en", {{"DEVICE_REVOKED", "This device was removed."}}}});
  auto keychain = std::make_shared<Keychain>(kService);
  auto auth = std::make_shared<test::PasswordGrantSession>(direct_);
  auto tunnel = std::make_shared<test::LiveTunnel>();
  auto model = makeModel(auth, direct_, keychain, tunnel);

  // Tokens outlive the clock moves below; this session cannot refresh.
  control_->post("/settings", {{"accessTokenSeconds", 86400}});
  auto scenario = [&]() -> Task<std::string> {
    if (!co_await signedIn(model)) co_return "sign-in";
    keychain->remove(*model->accountKey);
    model->installation.reset();

    // Connect; the first healthy poll renews at once.
    if (!co_await connected(model)) co_return "connect";
    const std::string first = model->connection->id;
    // Kept to check that the next renewal moves the lease forward.
    const Date lease = model->connection->leaseExpiresAt;

    // 400 s later on both sides: the monitor renews again and the lease moves on.
    control_->post("/clock", {{"advanceSeconds", 400}});
    // Service and model clocks move together, so the monitor's timer comes due and it renews.
    loop_.shift += 400s;
    // The new lease must end at least 400 s after the old one.
    auto renewed = [&] { return model->connection->leaseExpiresAt >= lease + 400s; };
    if (!co_await test::eventually(renewed)) co_return "renew";

    // Switch to "us": the service moves the connection, the old one is gone.
    model->selectedLocation = std::string("us");
    model->switchLocation();
    auto moved = [&] {
      return !*model->busy && model->connection && model->connection->locationId == "us";
    };
    if (!co_await test::eventually(moved)) co_return "switch";
    // The service creates a new connection for the switch, so the id must change.
    if (model->connection->id == first) co_return "switch kept the connection";

    model->disconnect();
    if (!co_await workEnded(model)) co_return "disconnect";
    if (!control_->liveConnections().empty()) co_return "leased after disconnect";

    // An operation that FAILS: shown, and the next connect finds nothing to release.
    control_->post(
        "/faults/operations",
        {{"outcome", "fail"}, {"kind", "connect"}, {"count", 1}, {"errorCode", "NO_CAPACITY"}});
    model->connect();
    if (!co_await workEnded(model)) co_return "failing connect";
    if (model->errorKey.get() != "requestFailed" || *model->phase != Phase::disconnected) {
      co_return "failed operation shown as " + model->errorKey.get().value_or("nothing");
    }
    if (!co_await connected(model)) co_return "connect after the failure";
    model->disconnect();
    if (!co_await workEnded(model)) co_return "second disconnect";

    // A revoked device: the renewal is refused, traffic stays blocked with the server's code.
    if (!co_await connected(model)) co_return "third connect";
    // Kept to check that forgetting the device leads to a new key pair and a new registration key.
    const auto oldKey = model->installation->registration.publicKey;
    const auto oldRegistration = model->installation->registrationKey;
    control_->post("/faults/revoke-device", {{"deviceId", *model->installation->deviceID}});
    // After the revocation the clocks move so the monitor's next renewal is refused.
    control_->post("/clock", {{"advanceSeconds", 400}});
    loop_.shift += 400s;
    auto blocked = [&] { return *model->phase == Phase::blocked; };
    if (!co_await test::eventually(blocked)) co_return "revoked renewal";
    if (model->errorKey.get() != "DEVICE_REVOKED") co_return "revocation not shown";
    model->forgetDevice();  // refused while the tunnel runs
    if (!model->installation) co_return "forgot with the tunnel up";
    model->disconnect();
    if (!co_await workEnded(model)) co_return "disconnect of the revoked device";
    // A connect of the revoked device must fail with deviceUnavailable.
    model->connect();
    if (!co_await workEnded(model)) co_return "connect of the revoked device";
    if (model->errorKey.get() != "deviceUnavailable") co_return "revoked device connected";
    // With the tunnel down, forgetting the device must clear the record from memory and the
    // keychain.
    model->forgetDevice();
    if (!co_await workEnded(model)) co_return "forget";
    if (model->installation || keychain->read(*model->accountKey)) co_return "record kept";
    if (!co_await connected(model)) co_return "connect after forgetting";
    if (model->installation->registration.publicKey == oldKey ||
        model->installation->registrationKey == oldRegistration) {
      co_return "registered with the old key pair";
    }
    model->disconnect();
    if (!co_await workEnded(model)) co_return "last disconnect";
    co_await dropTasks(model);
    co_return "";
  };
  EXPECT_EQ(loop_.run(scenario()), "");
  EXPECT_TRUE(control_->liveConnections().empty()) << control_->get("/state").dump();
  EXPECT_TRUE(control_->get("/refused").empty());
  // Device registrations seen: one at the first connect, one after forgetting the device, so two.
  int registrations = 0;
  for (const auto& [line, keys] : control_->keysOf("POST")) {
    if (line == "POST /api/v1/devices") registrations = static_cast<int>(keys.size());
  }
  EXPECT_EQ(registrations, 2);
  keychain->remove(*model->accountKey);
}

}  // namespace
}  // namespace vz
