/*
 * Checks TunnelController as it finds or saves a VPN configuration, starts the tunnel with a
 * payload of pre-resolved addresses, polls the tunnel status on virtual time, stops it after a
 * block message, and relays provider messages under a time-out. The fixture owns a ManualExecutor
 * that starts at kStart. It captures log lines and resolves hosts from a table, with an optional
 * virtual delay per lookup. Most tests call prepare first, because the fake session comes from the
 * configuration saved then. The timing checks count status reads and elapsed virtual time. They
 * pin start polling to 200 ms for up to 30 s, stop polling to 100 ms for up to 10 s, and message
 * replies to 22 s.
 */
#include "app/system/tunnel_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/manual_executor.h"
#include "core/async/sleep.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/json.h"
#include "tests/support/fake_system_extension_requests.h"
#include "tests/support/fake_vpn_service.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

// Every lease is measured from this executor start time, so goodConnection's default lease ends
// one hour after it.
const Date kStart = Date(std::chrono::seconds(1'800'000'000));
const std::string kEndpoint = "vpn-1.example.test";
// Any 32-byte key works here; tests compare it with the key that comes back in payloads.
const Bytes kPrivateKey(32, 9);

// Builds a connection whose status is "READY" and whose lease ends at kStart plus lease. The
// refusal rows change one of these fields, or the endpoint host, to trigger each error.
Connection goodConnection(std::chrono::seconds lease = 3600s) {
  Configuration configuration{kEndpoint,
                              51820,
                              JSON::encodeBase64(Bytes(32, 7)),
                              {"10.8.0.2/32"},
                              {"10.8.0.1"},
                              {"0.0.0.0/0"},
                              1420,
                              25,
                              7};
  return Connection{"c1", "dev", "loc", "READY", kStart + lease, std::nullopt, configuration};
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Looks hosts up in a table, taking `delay` of virtual time for each; unknown hosts fail.
Task<std::string> tableResolve(const std::map<std::string, std::string>* table,
                               std::vector<std::string>* asked, std::chrono::nanoseconds delay,
                               std::string host) {
  // The host is recorded before the delay and before the lookup, so asked lists failed and pending
  // lookups too.
  asked->push_back(host);
  if (delay > 0ns) co_await sleep(delay);
  const auto it = table->find(host);
  // "nowhere.test" is not in the table, so that row gets endpointResolutionFailed.
  if (it == table->end()) throw ClientError(ClientError::endpointResolutionFailed);
  co_return it->second;
}

// Returns the ClientError case, or nullopt if the task succeeded; other exception types pass
// through to the caller.
template <class T>
std::optional<ClientError::Case> clientErrorOf(const TaskHandle<T>& handle) {
  try {
    handle.result();
  } catch (const ClientError& e) {
    return e.errorCase();
  }
  return std::nullopt;
}

class TunnelControllerTest : public ::testing::Test {
 protected:
  ~TunnelControllerTest() override {
    // Let every time-out that is still armed run, so no task outlives the executor.
    executor.advance(200s);
  }

  template <class T>
  TaskHandle<T> run(Task<T> task) {
    auto handle = spawn(executor, std::move(task));
    // Runs only work that is already due, without moving virtual time, so tasks waiting on a sleep
    // or poll stay pending.
    executor.runUntilIdle();
    return handle;
  }

  // Moves virtual time in small steps until the task has ended; returns the time it took.
  template <class T>
  std::chrono::nanoseconds runToEnd(const TaskHandle<T>& handle) {
    const Uptime begin = executor.uptime();
    // The loop is capped at 10,000 steps of 10 ms, which is 100 s. The measured durations are
    // whole steps; for example 400 ms takes 40 advances.
    for (int i = 0; i < 10'000 && !handle.isDone(); ++i) executor.advance(10ms);
    EXPECT_TRUE(handle.isDone());
    return executor.uptime() - begin;
  }

  // Prepares the configuration and gives its tunnel `status`.
  std::shared_ptr<FakeVPNSession> preparedSession(VPNStatus status) {
    // saved.at(0) assumes this prepare saved the one configuration in a fresh service.
    auto prepared = run(controller.prepare());
    EXPECT_TRUE(prepared.isDone());
    prepared.result();
    auto session = service->saved.at(0)->session();
    session->setStatus(status);
    return session;
  }

  std::vector<std::string> startupLog() const {
    std::vector<std::string> messages;
    for (const auto& line : lines) {
      // Keeps only TunnelStartup lines, so other log categories do not affect the expected startup
      // log.
      if (line.category == "TunnelStartup") messages.push_back(line.message);
    }
    return messages;
  }

  ManualExecutor executor{kStart};
  std::vector<Logger::Line> lines;
  // Declared after lines, because members are built in declaration order and the capture callback
  // writes into lines.
  Logger::CaptureGuard capture{[this](const Logger::Line& line) { lines.push_back(line); }};
  // The controller copies this pointer when it is built. Tests that replace service therefore also
  // build a fresh controller that uses the new one.
  std::shared_ptr<FakeVPNService> service = std::make_shared<FakeVPNService>(&executor);
  std::shared_ptr<FakeSystemExtensionRequests> requests =
      std::make_shared<FakeSystemExtensionRequests>();
  std::map<std::string, std::string> addresses = {
      {kEndpoint, "198.51.100.7"},
      {Environment::apiHost(), "203.0.113.1"},
      {Environment::identityHost(), "203.0.113.2"},
  };
  std::vector<std::string> asked;
  // The resolver lambda reads this through this at each lookup, so a row can change it right
  // before start.
  std::chrono::nanoseconds resolveDelay{0};
  // The first callback answers false here and prepare succeeds. The `outside` controller further
  // down answers true with another path and fails with installInApplications.
  ActivationSettings activationOff{[] { return std::optional<bool>(false); },
                                   [] { return std::string("/home/user/build/vudedarezor"); }};
  TunnelController controller{executor, service, requests, activationOff, [this](std::string host) {
                                return tableResolve(&addresses, &asked, resolveDelay,
                                                    std::move(host));
                              }};
};

TEST_F(TunnelControllerTest, ReloadFindsTheProvidersConfigurationOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> saved;
    int expectedIndex;  // -1: none
  };
  const std::string ours = Environment::tunnelBundleIdentifier();
  // Only identifiers that exactly equal the tunnel bundle identifier match. The ".old" suffix does
  // not count, and the first match wins.
  const Row rows[] = {
      {"nothing saved", {}, -1},
      {"other providers only", {"org.example.other", ours + ".old"}, -1},
      {"ours after another", {"org.example.other", ours}, 1},
      {"the first of ours", {ours, ours}, 0},
  };
  for (const auto& row : rows) {
    service->saved.clear();
    for (const auto& id : row.saved) service->addSaved(id);
    // Each reload on the same controller replaces what it found before, including with nothing.
    run(controller.reload()).result();
    if (row.expectedIndex < 0) {
      EXPECT_EQ(controller.manager(), nullptr) << row.name;
    } else {
      EXPECT_EQ(controller.manager(), service->saved.at(row.expectedIndex)) << row.name;
    }
  }

  // Without a configuration nothing is active and stop has nothing to do.
  EXPECT_FALSE(controller.isActive());
  auto stopped = run(controller.stop());
  EXPECT_TRUE(stopped.isDone());
  stopped.result();
}

TEST_F(TunnelControllerTest, ReloadErrorKeepsTheConfigurationKnownBefore) {
  auto saved = service->addSaved(Environment::tunnelBundleIdentifier());
  run(controller.reload()).result();
  // Makes the next reload throw; the manager must stay the one found earlier, not be cleared.
  service->loadAllError = std::make_exception_ptr(std::runtime_error("service gone"));
  auto failed = run(controller.reload());
  EXPECT_THROW(failed.result(), std::runtime_error);
  EXPECT_EQ(controller.manager(), saved);
}

TEST_F(TunnelControllerTest, PrepareSavesOneConfigurationAndThenUsesItAsFound) {
  // A first prepare creates the configuration, saves it once, and loads it once.
  run(controller.prepare()).result();
  ASSERT_EQ(service->saved.size(), 1u);
  const auto& manager = *service->saved[0];
  TunnelProviderProtocol expected;
  expected.providerBundleIdentifier = Environment::tunnelBundleIdentifier();
  expected.serverAddress = "VudedareZOR";
  expected.includeAllNetworks = true;
  EXPECT_EQ(manager.protocolConfiguration, expected);
  EXPECT_EQ(manager.localizedDescription, "VudedareZOR");
  EXPECT_TRUE(manager.isEnabled);
  EXPECT_EQ(manager.saves, 1);
  EXPECT_EQ(manager.loads, 1);

  // A second prepare reuses the configuration it already has, so the save count stays at one.
  run(controller.prepare()).result();
  EXPECT_EQ(service->saved.size(), 1u);
  EXPECT_EQ(manager.saves, 1);

  // A configuration found by reload is neither enabled nor saved again.
  TunnelController other{executor, service, requests, activationOff};
  service->saved.clear();
  auto found = service->addSaved(Environment::tunnelBundleIdentifier());
  run(other.reload()).result();
  run(other.prepare()).result();
  EXPECT_EQ(other.manager(), found);
  EXPECT_FALSE(found->isEnabled);
  EXPECT_EQ(found->saves, 0);
}

TEST_F(TunnelControllerTest, PrepareFailuresLeaveNoConfiguration) {
  struct Row {
    const char* name;
    std::function<void()> setup;
  };
  const Row rows[] = {
      {"save fails", [&] { service->saveError = std::make_exception_ptr(std::runtime_error("")); }},
      {"load fails", [&] { service->loadError = std::make_exception_ptr(std::runtime_error("")); }},
  };
  for (const auto& row : rows) {
    // A new service per row keeps each row's injected error from reaching the next row, and the
    // fresh controller is built after it so it uses that service.
    service = std::make_shared<FakeVPNService>(&executor);
    TunnelController fresh{executor, service, requests, activationOff};
    row.setup();
    auto prepared = run(fresh.prepare());
    EXPECT_THROW(prepared.result(), std::runtime_error) << row.name;
    EXPECT_EQ(fresh.manager(), nullptr) << row.name;
  }

  // Activation comes first: a copy outside the install prefix creates nothing.
  TunnelController outside{executor, service, requests,
                           ActivationSettings{[] { return std::optional<bool>(true); },
                                              [] { return std::string("/opt/vz/vudedarezor"); }}};
  // Clears the row errors so only the activation check can fail here.
  service->saveError = nullptr;
  service->loadError = nullptr;
  service->saved.clear();
  EXPECT_EQ(clientErrorOf(run(outside.prepare())), ClientError::installInApplications);
  EXPECT_TRUE(service->saved.empty());
}

TEST_F(TunnelControllerTest, StartSendsThePreResolvedPayload) {
  auto session = preparedSession(VPNStatus::disconnected);
  // After start, each status read returns the next value in this list, and the last value repeats;
  // the rows that stay connecting rely on that.
  session->afterStart = {VPNStatus::connected};
  auto started = run(controller.start(goodConnection(), kPrivateKey));
  ASSERT_TRUE(started.isDone());
  started.result();

  // The endpoint is resolved first, then the API host, then the identity host.
  EXPECT_EQ(asked, (std::vector<std::string>{kEndpoint, Environment::apiHost(),
                                             Environment::identityHost()}));
  ASSERT_EQ(session->startRequests.size(), 1u);
  const auto& options = session->startRequests[0];
  ASSERT_EQ(options.size(), 1u);
  // The start options hold a single "payload" entry, which is JSON that decodes to TunnelPayload.
  const auto payload = JSON::makeDecoder().decode<TunnelPayload>(options.at("payload"));
  EXPECT_EQ(payload.connection, goodConnection());
  EXPECT_EQ(payload.privateKey, kPrivateKey);
  EXPECT_EQ(payload.resolvedEndpoint, "198.51.100.7");
  EXPECT_EQ(payload.controlAddresses,
            (std::map<std::string, std::string>{{Environment::apiHost(), "203.0.113.1"},
                                                {Environment::identityHost(), "203.0.113.2"}}));
  EXPECT_EQ(startupLog(),
            std::vector<std::string>{"Tunnel start requested with a pre-resolved gateway"});
  EXPECT_TRUE(controller.isActive());
}

TEST_F(TunnelControllerTest, StartPollsTheStatusWithinItsLimits) {
  using S = VPNStatus;
  struct Row {
    const char* name;
    std::vector<VPNStatus> statuses;
    std::optional<ClientError::Case> expected;
    std::size_t reads;
    std::chrono::milliseconds took;
  };
  const auto failed = ClientError::tunnelStartFailed;
  const auto timedOut = ClientError::tunnelStartTimedOut;
  // Reads are 200 ms apart. Connected succeeds and invalid fails. Disconnected fails only after a
  // connecting or reasserting read has set the flag, and disconnecting does not set it. For
  // example, connecting, disconnecting, disconnected fails on the third read at 400 ms. With no
  // end state, the time-out hits at 30 s after 150 reads.
  const Row rows[] = {
      {"connected at once", {S::connected}, std::nullopt, 1, 0ms},
      {"connecting, then connected",
       {S::connecting, S::connecting, S::connected},
       std::nullopt,
       3,
       400ms},
      {"invalid", {S::connecting, S::invalid}, failed, 2, 200ms},
      {"invalid at once", {S::invalid}, failed, 1, 0ms},
      {"disconnected after connecting", {S::connecting, S::disconnected}, failed, 2, 200ms},
      {"disconnected after reasserting", {S::reasserting, S::disconnected}, failed, 2, 200ms},
      {"first read disconnected keeps waiting",
       {S::disconnected, S::connecting, S::connected},
       std::nullopt,
       3,
       400ms},
      {"disconnecting leaves the flag clear",
       {S::disconnecting, S::disconnected, S::connected},
       std::nullopt,
       3,
       400ms},
      {"disconnecting keeps a set flag",
       {S::connecting, S::disconnecting, S::disconnected},
       failed,
       3,
       400ms},
      {"stays connecting", {S::connecting}, timedOut, 150, 30'000ms},
      {"stays disconnected", {S::disconnected}, timedOut, 150, 30'000ms},
  };
  for (const auto& row : rows) {
    service = std::make_shared<FakeVPNService>(&executor);
    // This resolver has no delay, whatever the fixture's resolveDelay holds.
    TunnelController fresh{executor, service, requests, activationOff, [this](std::string host) {
                             return tableResolve(&addresses, &asked, 0ns, std::move(host));
                           }};
    run(fresh.prepare()).result();
    auto session = service->saved.at(0)->session();
    session->afterStart = row.statuses;
    // Clearing the log here leaves only this row's start in startupLog.
    lines.clear();

    auto started = run(fresh.start(goodConnection(), kPrivateKey));
    const auto took = runToEnd(started);
    EXPECT_EQ(clientErrorOf(started), row.expected) << row.name;
    EXPECT_EQ(session->reads(), row.reads) << row.name;
    EXPECT_EQ(took, row.took) << row.name;
    ASSERT_FALSE(session->readTimes.empty());
    // Reads are evenly spaced; for example three reads span 2 × 200 ms = 400 ms.
    EXPECT_EQ(session->readTimes.back() - session->readTimes.front(), (row.reads - 1) * 200ms)
        << row.name;
    // A failed start leaves the tunnel to the caller.
    EXPECT_EQ(session->stopRequests, 0) << row.name;

    std::vector<std::string> log{"Tunnel start requested with a pre-resolved gateway"};
    // Each failed start adds a line after the request line, and the last captured line has error
    // level.
    if (row.expected == failed) log.push_back("Tunnel stopped during startup");
    if (row.expected == timedOut) log.push_back("Tunnel startup timed out");
    EXPECT_EQ(startupLog(), log) << row.name;
    if (row.expected) {
      EXPECT_EQ(lines.back().level, Logger::Level::error) << row.name;
    }
  }
}

TEST_F(TunnelControllerTest, StartRefusesBeforeAskingForTheTunnel) {
  struct Row {
    const char* name;
    std::function<void(Connection&, FakeVPNSession&)> setup;
    ClientError::Case expected;
  };
  // Each row must fail before any start request reaches the session. A reasserting status already
  // counts as active, so that row gets tunnelUnavailable.
  const Row rows[] = {
      {"already active",
       [](Connection&, FakeVPNSession& s) { s.setStatus(VPNStatus::reasserting); },
       ClientError::tunnelUnavailable},
      {"connection not ready", [](Connection& c, FakeVPNSession&) { c.status = "PENDING"; },
       ClientError::invalidConfiguration},
      {"lease over", [](Connection& c, FakeVPNSession&) { c.leaseExpiresAt = kStart; },
       ClientError::expiredLease},
      {"endpoint does not resolve",
       [](Connection& c, FakeVPNSession&) { c.configuration->endpointHost = "nowhere.test"; },
       ClientError::endpointResolutionFailed},
      {"lease runs out while resolving",
       [this](Connection& c, FakeVPNSession&) {
         // The lease is still valid when start begins, but the three lookups take virtual time.
         // Start must then end with expiredLease instead of sending.
         c.leaseExpiresAt = kStart + 1s;
         resolveDelay = 500ms;
       },
       ClientError::expiredLease},
  };
  auto session = preparedSession(VPNStatus::disconnected);
  for (const auto& row : rows) {
    auto connection = goodConnection();
    // Resets the status and the delay before setup, so one row's changes do not leak into the
    // next.
    session->setStatus(VPNStatus::disconnected);
    resolveDelay = 0ns;
    row.setup(connection, *session);
    auto started = run(controller.start(connection, kPrivateKey));
    runToEnd(started);
    EXPECT_EQ(clientErrorOf(started), row.expected) << row.name;
    EXPECT_TRUE(session->startRequests.empty()) << row.name;
  }
}

TEST_F(TunnelControllerTest, StartFailsWithoutSessionOrWhenTheServiceRefuses) {
  // prepare still succeeds, but start finds no session and reports tunnelUnavailable.
  service->withoutSession = true;
  run(controller.prepare()).result();
  EXPECT_EQ(clientErrorOf(run(controller.start(goodConnection(), kPrivateKey))),
            ClientError::tunnelUnavailable);

  service = std::make_shared<FakeVPNService>(&executor);
  TunnelController refused{executor, service, requests, activationOff, [this](std::string host) {
                             return tableResolve(&addresses, &asked, 0ns, std::move(host));
                           }};
  run(refused.prepare()).result();
  service->saved[0]->session()->startError =
      std::make_exception_ptr(std::runtime_error("permission denied"));
  auto started = run(refused.start(goodConnection(), kPrivateKey));
  EXPECT_THROW(started.result(), std::runtime_error);
  // The startup log stays empty, because the service refused the start request itself.
  EXPECT_TRUE(startupLog().empty());
}

TEST_F(TunnelControllerTest, CancelledStartEndsWithCancellationAndLeavesTheTunnel) {
  auto session = preparedSession(VPNStatus::disconnected);
  session->afterStart = {VPNStatus::connecting};
  auto started = run(controller.start(goodConnection(), kPrivateKey));
  // Cancels one second into polling, well before the 30 s time-out.
  executor.advance(1s);
  started.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(started.isDone());
  EXPECT_THROW(started.result(), CancellationError);
  // Cancelling does not send a stop, just as a failed start leaves the tunnel to the caller.
  EXPECT_EQ(session->stopRequests, 0);
}

TEST_F(TunnelControllerTest, StopBlocksThenWaitsWithinItsLimits) {
  using S = VPNStatus;
  struct Row {
    const char* name;
    VPNStatus before;
    std::vector<VPNStatus> after;
    bool blocks;
    std::optional<ClientError::Case> expected;
    std::size_t reads;
    std::chrono::milliseconds took;
  };
  // Stop sends the block message only from connecting or connected. It always requests a stop,
  // then polls every 100 ms until disconnected or invalid, for up to 10 s (100 reads), before
  // giving up with tunnelUnavailable.
  const Row rows[] = {
      {"connected",
       S::connected,
       {S::disconnecting, S::disconnecting, S::disconnected},
       true,
       std::nullopt,
       3,
       200ms},
      {"already disconnecting only waits",
       S::disconnecting,
       {S::disconnecting, S::disconnected},
       false,
       std::nullopt,
       2,
       100ms},
      {"already down", S::disconnected, {S::disconnected}, false, std::nullopt, 1, 0ms},
      {"invalid counts as down", S::connecting, {S::invalid}, true, std::nullopt, 1, 0ms},
      {"never goes down",
       S::connected,
       {S::disconnecting},
       true,
       ClientError::tunnelUnavailable,
       100,
       10'000ms},
      {"stays connected",
       S::connected,
       {S::connected},
       true,
       ClientError::tunnelUnavailable,
       100,
       10'000ms},
  };
  auto session = preparedSession(VPNStatus::disconnected);
  for (const auto& row : rows) {
    session->setStatus(row.before);
    session->afterStop = row.after;
    // The session is reused, so its message log and stop count are reset for each row.
    session->messages.clear();
    session->stopRequests = 0;
    auto stopped = run(controller.stop());
    const auto took = runToEnd(stopped);
    EXPECT_EQ(clientErrorOf(stopped), row.expected) << row.name;
    EXPECT_EQ(session->stopRequests, 1) << row.name;
    EXPECT_EQ(session->reads(), row.reads) << row.name;
    EXPECT_EQ(took, row.took) << row.name;
    std::vector<ProviderMessage> blockMessage;
    // The block message carries only its action and no request or payload.
    if (row.blocks) blockMessage.push_back(ProviderMessage{"block"});
    EXPECT_EQ(session->messages, blockMessage) << row.name;
  }
}

TEST_F(TunnelControllerTest, StopIgnoresAFailedBlock) {
  auto session = preparedSession(VPNStatus::connected);
  // The block message fails to send, yet stop still requests the stop and returns normally.
  session->sendError = std::make_exception_ptr(std::runtime_error("send failed"));
  session->afterStop = {VPNStatus::disconnected};
  auto stopped = run(controller.stop());
  ASSERT_TRUE(stopped.isDone());
  stopped.result();
  EXPECT_EQ(session->stopRequests, 1);
}

TEST_F(TunnelControllerTest, MessagesGoOnlyToAnActiveTunnel) {
  // Before prepare there is no configuration, so messages fail with tunnelUnavailable.
  EXPECT_EQ(clientErrorOf(run(controller.message(ProviderMessage{"health"}))),
            ClientError::tunnelUnavailable);

  using S = VPNStatus;
  struct Row {
    VPNStatus status;
    bool sent;
  };
  // Connecting, connected and reasserting count as active; the other statuses refuse the message
  // without sending it.
  const Row rows[] = {{S::invalid, false},  {S::disconnected, false}, {S::connecting, true},
                      {S::connected, true}, {S::reasserting, true},   {S::disconnecting, false}};
  auto session = preparedSession(VPNStatus::disconnected);
  for (const auto& row : rows) {
    session->setStatus(row.status);
    session->messages.clear();
    auto sent = run(controller.message(ProviderMessage{"health"}));
    ASSERT_TRUE(sent.isDone());
    EXPECT_EQ(controller.isActive(), row.sent) << static_cast<int>(row.status);
    EXPECT_EQ(session->messages.size(), row.sent ? 1u : 0u) << static_cast<int>(row.status);
    if (row.sent) {
      // With no responder set, the fake session replies "{}" at once.
      EXPECT_EQ(sent.result(), text("{}"));
    } else {
      EXPECT_EQ(clientErrorOf(sent), ClientError::tunnelUnavailable);
    }
  }

  // Block on a stopped tunnel returns normally.
  session->setStatus(VPNStatus::disconnected);
  auto blocked = run(controller.block());
  ASSERT_TRUE(blocked.isDone());
  blocked.result();
}

TEST_F(TunnelControllerTest, TheFirstOfReplyFailedSendAndTimeOutDecides) {
  using Handler = FakeVPNSession::Handler;
  struct Row {
    const char* name;
    FakeVPNSession::Responder responder;
    bool sendFails;
    std::optional<Bytes> expected;
    std::chrono::milliseconds took;
  };
  // Schedules the reply handler at a virtual time, so it races the controller's time-out on the
  // same executor.
  auto replyAfter = [this](std::chrono::milliseconds delay, std::optional<Bytes> reply) {
    return [this, delay, reply](const ProviderMessage&, Handler handler) {
      executor.postAt(executor.uptime() + delay, [handler, reply] { handler(reply); });
    };
  };
  // The time-out is 22 s. A reply at 21.99 s wins, but a reply at exactly 22 s loses to it. An
  // empty reply and a failed send both end at once with tunnelUnavailable.
  const Row rows[] = {
      {"reply at once", nullptr, false, text("{}"), 0ms},
      {"reply just in time", replyAfter(21'990ms, text("in time")), false, text("in time"),
       21'990ms},
      {"provider answers nothing", replyAfter(0ms, std::nullopt), false, std::nullopt, 0ms},
      {"send fails", nullptr, true, std::nullopt, 0ms},
      {"no reply at all", [](const ProviderMessage&, Handler) {}, false, std::nullopt, 22'000ms},
      {"reply at the same moment as the time-out", replyAfter(22'000ms, text("late")), false,
       std::nullopt, 22'000ms},
      {"reply after the time-out", replyAfter(23'000ms, text("late")), false, std::nullopt,
       22'000ms},
  };
  auto session = preparedSession(VPNStatus::connected);
  for (const auto& row : rows) {
    session->responder = row.responder;
    session->sendError =
        row.sendFails ? std::make_exception_ptr(std::runtime_error("no route")) : nullptr;
    auto sent = run(controller.message(ProviderMessage{"health"}));
    EXPECT_EQ(runToEnd(sent), row.took) << row.name;
    if (row.expected) {
      EXPECT_EQ(sent.result(), *row.expected) << row.name;
    } else {
      EXPECT_EQ(clientErrorOf(sent), ClientError::tunnelUnavailable) << row.name;
    }
    // A late reply finds nothing left to resume.
    executor.advance(30s);
    if (!row.expected) {
      EXPECT_EQ(clientErrorOf(sent), ClientError::tunnelUnavailable) << row.name;
    }
  }
}

TEST_F(TunnelControllerTest, ACancelledMessageEndsAtOnceAndItsLateReplyIsDropped) {
  auto session = preparedSession(VPNStatus::connected);
  FakeVPNSession::Handler pending;
  // Keeps the reply handler so the test can call it after the cancel.
  session->responder = [&pending](const ProviderMessage&, FakeVPNSession::Handler reply) {
    pending = std::move(reply);
  };
  auto sent = run(controller.message(ProviderMessage{"health"}));
  executor.advance(5s);
  const Uptime cancelledAt = executor.uptime();
  sent.cancel();
  executor.runUntilIdle();
  ASSERT_TRUE(sent.isDone());
  EXPECT_THROW(sent.result(), CancellationError);
  // Cancellation ends the task without moving virtual time.
  EXPECT_EQ(executor.uptime(), cancelledAt);
  // A late reply after cancelling must not change the result or crash.
  pending(text("{}"));
  executor.advance(30s);
  EXPECT_THROW(sent.result(), CancellationError);
}

TEST_F(TunnelControllerTest, AReplyFromAnotherThreadRacingTheTimeOutResumesOnce) {
  auto session = preparedSession(VPNStatus::connected);
  FakeVPNSession::Handler pending;
  session->responder = [&pending](const ProviderMessage&, FakeVPNSession::Handler reply) {
    pending = std::move(reply);
  };
  int replies = 0;
  int timeouts = 0;
  for (int i = 0; i < 200; ++i) {
    auto sent = run(controller.message(ProviderMessage{"health"}));
    // One millisecond short of the 22 s time-out; the next advance fires it while the other thread
    // replies.
    executor.advance(21'999ms);
    ASSERT_FALSE(sent.isDone());
    std::atomic<bool> go{false};
    // The thread spins until go is set, so its reply lands close to the time-out advance. Either
    // outcome is allowed, but the task must end exactly once.
    std::thread replier([&] {
      while (!go.load()) std::this_thread::yield();
      pending(text("{}"));
    });
    go = true;
    executor.advance(1ms);
    replier.join();
    executor.runUntilIdle();
    ASSERT_TRUE(sent.isDone());
    if (clientErrorOf(sent) == ClientError::tunnelUnavailable) {
      ++timeouts;
    } else {
      EXPECT_EQ(sent.result(), text("{}"));
      ++replies;
    }
  }
  // Every iteration ended in exactly one of the two outcomes.
  EXPECT_EQ(replies + timeouts, 200);
}

TEST_F(TunnelControllerTest, ReplaceHealthAndBlockMessages) {
  auto session = preparedSession(VPNStatus::connected);
  std::string healthReply =
      R"({"blocked":true,"handshake":"2027-01-15T08:00:00Z","rxBytes":5,"txBytes":6})";
  session->responder = [&healthReply](const ProviderMessage& m, FakeVPNSession::Handler reply) {
    reply(text(m.action == "health" ? healthReply : "{}"));
  };

  // replace sends a "replace" message whose payload has no pre-resolved addresses, so no host
  // lookups happen.
  run(controller.replace(goodConnection(), kPrivateKey)).result();
  ASSERT_EQ(session->messages.size(), 1u);
  const auto& replace = session->messages[0];
  EXPECT_EQ(replace.action, "replace");
  EXPECT_FALSE(replace.request);
  ASSERT_TRUE(replace.payload);
  EXPECT_EQ(replace.payload->connection, goodConnection());
  EXPECT_EQ(replace.payload->privateKey, kPrivateKey);
  EXPECT_FALSE(replace.payload->resolvedEndpoint);
  EXPECT_FALSE(replace.payload->controlAddresses);
  EXPECT_TRUE(asked.empty());

  auto health = run(controller.health());
  // health decodes the reply's fields into TunnelHealth.
  EXPECT_EQ(health.result(), (TunnelHealth{true, JSON::parseDate("2027-01-15T08:00:00Z"), 5, 6}));
  EXPECT_EQ(session->messages.back(), ProviderMessage{"health"});

  run(controller.block()).result();
  EXPECT_EQ(session->messages.back(), ProviderMessage{"block"});

  // A string where a boolean is expected makes health throw JSONDecodingError.
  healthReply = R"({"blocked":"no"})";
  EXPECT_THROW(run(controller.health()).result(), JSONDecodingError);
}

}  // namespace
}  // namespace vz
