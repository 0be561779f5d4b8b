// The Linux VPN-service layer against the real tunnel service (simulated data plane) on a
// socket of the test's own, with the simulated vendor service behind the provider's "http"
// relay. Everything runs on a real EventLoop; waits are bounded by generous wall-clock limits.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/system/linux/tunnel_service_extension_requests.h"
#include "app/system/linux/tunnel_service_preferences.h"
#include "core/async/continuation.h"
#include "core/async/event_loop.h"
#include "core/async/manual_executor.h"
#include "core/async/run_on_worker.h"
#include "core/async/sleep.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/provider_messages.h"
#include "tests/support/tunnel_service_process.h"
#include "tools/service-sim/service.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using testing::runCommand;
using testing::TunnelServiceProcess;

// Copies the characters as they are, with no terminator added, so a test can send bytes that are
// not valid JSON.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds a connection whose lease ends `lease` after now; a negative lease, as -1h or -1min below,
// gives a connection that has already expired, which the start and replace cases expect to be
// refused.
Connection connectionFor(const std::string& id, std::chrono::system_clock::duration lease) {
  // A fixed gateway configuration shared by every connection; the key is 32 equal bytes encoded as
  // base64, so only its length matters here.
  Configuration configuration{"gw.vudedarezor.test",
                              51820,
                              JSON::encodeBase64(Bytes(32, 7)),
                              {"10.8.0.2/32"},
                              {"10.8.0.1"},
                              {"0.0.0.0/0"},
                              1420,
                              25,
                              1};
  return Connection{
      id,           "device-1",   "eu", "READY", std::chrono::system_clock::now() + lease,
      std::nullopt, configuration};
}

// Maps both the API host and the identity host to loopback, where the simulated vendor service
// listens, so the service's "http" relay reaches the sim instead of resolving those names.
std::map<std::string, std::string> loopbackControlAddresses() {
  return {{Environment::apiHost(), "127.0.0.1"}, {Environment::identityHost(), "127.0.0.1"}};
}

// Encodes the start options' "payload": the connection, 32 bytes of key material, an address and
// the control-address map. The "no control addresses" case below builds the same payload without
// the map.
Bytes startPayload(const Connection& connection) {
  return JSON::makeEncoder().encodeBytes(TunnelPayload{
      connection, Bytes(32, 9), std::string("203.0.113.7"), loopbackControlAddresses()});
}

// What a provider message came back with: `answered` is false when nothing came in 20 s (a
// bound against hangs, generous for a loaded machine under sanitizers).
struct Answer {
  // False only when the 20 s timer resumed the wait; a reply with no data still sets it to true,
  // which is how a refusal is told apart from a hang.
  bool answered = false;
  // Empty both on a time-out and when the service answered without data.
  std::optional<Bytes> reply;
};

// Turns the callback-based sendProviderMessage into a Task. The timer resumes the continuation
// with an empty Answer, and the reply callback resumes it with answered set to true.
Task<Answer> sendData(std::shared_ptr<VPNSession> session, Bytes data) {
  // Taken before suspending, so the 20 s timer is posted on the executor that runs this task and
  // counted in that executor's uptime.
  Executor* executor = &currentExecutor();
  auto send = [&session, &data, executor](Continuation<Answer> continuation) {
    executor->postAt(executor->uptime() + 20s, [continuation] { continuation.resume(Answer{}); });
    session->sendProviderMessage(std::move(data), [continuation](std::optional<Bytes> reply) {
      continuation.resume(Answer{true, std::move(reply)});
    });
  };
  // The data is moved into sendProviderMessage, so it is handed over exactly once.
  co_return co_await withContinuation<Answer>(std::move(send));
}

// Encodes the message as JSON and sends the bytes through sendData, so the same 20 s bound
// applies.
Task<Answer> sendMessage(std::shared_ptr<VPNSession> session, ProviderMessage message) {
  return sendData(std::move(session), JSON::makeEncoder().encodeBytes(message));
}

// Reads the session's status every 10 ms until it is `wanted` or 10 s have passed.
Task<VPNStatus> waitForStatus(std::shared_ptr<VPNSession> session, VPNStatus wanted) {
  // 1000 reads at 10 ms apart make the 10 s limit. The loop stops early on the wanted status, and
  // the caller compares the returned status to see whether it got there.
  for (int i = 0; i < 1000 && session->status() != wanted; ++i) co_await sleep(10ms);
  co_return session->status();
}

// Each test gets a fresh temporary folder, its own vendor-service sim, a tunnel service process
// with its own socket in that folder, and preferences that talk to that socket on loop_.
class LinuxVPNServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a mutable string and its data()
    // is passed.
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-linux-vpn-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The sim keeps its files under the test folder, so the remove_all in TearDown clears them
    // along with the rest.
    sim_ = std::make_unique<sim::ServiceSim>(sim::ServiceSim::Options{folder_ / "sim", "", 0, 0});
    sim_->start();
    // The service runs the simulated data plane and reaches the vendor service at the sim's port,
    // using the sim's CA file for the control connection.
    service_ = std::make_unique<TunnelServiceProcess>(
        VZ_TUNNEL_SERVICE_BINARY, folder_,
        std::vector<std::string>{"--data-plane", "simulated", "--control-port",
                                 std::to_string(sim_->port()), "--control-ca",
                                 sim_->caFile().string()});
    service_->start();
    // The preferences talk to the service through its socket path and finish their work on loop_.
    preferences_ = std::make_unique<TunnelServicePreferences>(loop_, service_->socket().string());
  }

  void TearDown() override {
    // The preferences are dropped before the service is stopped and before the folder holding its
    // socket is removed.
    preferences_.reset();
    // A clean exit also means no sanitizer found anything in the service.
    if (service_->running()) {
      EXPECT_EQ(service_->stop(), 0);
    }
    service_.reset();
    sim_->stop();
    std::filesystem::remove_all(folder_);
  }

  template <class T>
  T run(Task<T> task) {
    // Drives loop_ until the task ends. It returns the task's result or throws its error, which is
    // what lets EXPECT_THROW see a refused start.
    return runBlocking(loop_, std::move(task));
  }

  // Sets a fault by running the service binary as a separate command against the running service's
  // socket. The delay is in milliseconds, passed as text, and "none" as the fault clears it. A
  // nonzero exit fails the test and prints the command's output.
  void setFault(const std::string& fault, const std::string& delayMs = "0") {
    const auto result = runCommand({VZ_TUNNEL_SERVICE_BINARY, "--fault", fault, "--fault-delay",
                                    delayMs, "--socket", service_->socket().string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Static, and given the preferences by pointer, so it can be spawned on loop_ or on the manual
  // executor in the SIGSTOP test. It saves an enabled manager that includes all networks, then
  // reloads it, so the returned manager holds what the service stored.
  static Task<std::shared_ptr<VPNManager>> saveManager(VPNPreferences* preferences) {
    auto manager = preferences->makeManager();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = Environment::tunnelBundleIdentifier();
    protocol.serverAddress = "VudedareZOR";
    protocol.includeAllNetworks = true;
    manager->protocolConfiguration = protocol;
    manager->localizedDescription = "VudedareZOR";
    manager->isEnabled = true;
    co_await manager->saveToPreferences();
    co_await manager->loadFromPreferences();
    co_return manager;
  }

  std::shared_ptr<VPNSession> savedSession() {
    // Kept in manager_ so the manager lives as long as the test does; the session comes from this
    // manager.
    manager_ = run(saveManager(preferences_.get()));
    return manager_->connection();
  }

  // Starts the tunnel and returns the status read right after the start request returned.
  static Task<VPNStatus> start(std::shared_ptr<VPNSession> session, Bytes payload) {
    std::map<std::string, Bytes> options;
    options.emplace("payload", std::move(payload));
    co_await session->startTunnel(std::move(options));
    co_return session->status();
  }

  // Logs in on the sim's control port and returns the access token. When no reply came, the
  // expectation fails and the token is an empty string.
  std::string accessToken() {
    httplib::Client control("127.0.0.1", sim_->controlPort());
    const auto reply =
        control.Post("/sessions", R"({"email":"active@example.test"})", "application/json");
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? nlohmann::json::parse(reply->body).value("access_token", "") : "";
  }

  // Members are destroyed in the reverse of this order, so loop_ outlives preferences_ and
  // manager_, which use it.
  EventLoop loop_;
  std::filesystem::path folder_;
  std::unique_ptr<sim::ServiceSim> sim_;
  std::unique_ptr<TunnelServiceProcess> service_;
  std::unique_ptr<TunnelServicePreferences> preferences_;
  std::shared_ptr<VPNManager> manager_;
};

TEST_F(LinuxVPNServiceTest, TunnelStartsAnswersMessagesRelaysAndStopsAsTheProviderPromises) {
  auto session = savedSession();
  EXPECT_EQ(manager_->localizedDescription, "VudedareZOR");
  ASSERT_TRUE(manager_->protocolConfiguration.has_value());
  EXPECT_TRUE(manager_->protocolConfiguration->includeAllNetworks);
  EXPECT_EQ(session->status(), VPNStatus::disconnected);
  // The service holds exactly one saved configuration, the one just saved.
  const auto all = run(preferences_->loadAllFromPreferences());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->protocolConfiguration, manager_->protocolConfiguration);

  // Reads connecting right after the request returns, then reaches connected within the 10 s
  // limit.
  EXPECT_EQ(run(start(session, startPayload(connectionFor("c1", 1h)))), VPNStatus::connecting);
  ASSERT_EQ(run(waitForStatus(session, VPNStatus::connected)), VPNStatus::connected);

  // health: a handshake, and counters that grow.
  const auto decoder = JSON::makeDecoder();
  const Answer first = run(sendMessage(session, ProviderMessage{"health"}));
  ASSERT_TRUE(first.reply.has_value());
  const auto health = decoder.decode<TunnelHealth>(*first.reply);
  EXPECT_TRUE(health.handshake.has_value());
  EXPECT_FALSE(health.blocked);
  // Waiting 100 ms lets the simulated data plane move traffic, so the second health read must show
  // a larger rx counter.
  run([]() -> Task<> { co_await sleep(100ms); }());
  const auto later = decoder.decode<TunnelHealth>(*run(sendMessage(session, {"health"})).reply);
  EXPECT_GT(later.rxBytes, health.rxBytes);

  // http: an allowed request reaches the vendor service at the control address; one outside
  // the allow-list gets no answer.
  URLRequest allowed;
  allowed.url = URL::parse("https://" + Environment::apiHost() + "/api/v1/locations");
  allowed.headerFields["Authorization"] = "Bearer " + accessToken();
  const Answer relayed =
      run(sendMessage(session, ProviderMessage{"http", RelayRequest(allowed), std::nullopt}));
  ASSERT_TRUE(relayed.reply.has_value());
  const auto response = decoder.decode<RelayResponse>(*relayed.reply);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(
      JSON::Decoder::parse(std::string(response.data.begin(), response.data.end())).is_array());
  // The same request and token with a path outside the allow-list. The service answers, so
  // answered is true, but with no data, so the refusal is not a time-out.
  URLRequest refused = allowed;
  refused.url = URL::parse("https://" + Environment::apiHost() + "/api/v1/admin/users");
  const Answer denied =
      run(sendMessage(session, ProviderMessage{"http", RelayRequest(refused), std::nullopt}));
  EXPECT_TRUE(denied.answered);
  EXPECT_FALSE(denied.reply.has_value());

  // block, then replace (which clears the block); health reports both.
  EXPECT_TRUE(run(sendMessage(session, {"block"})).reply.has_value());
  EXPECT_TRUE(decoder.decode<TunnelHealth>(*run(sendMessage(session, {"health"})).reply).blocked);
  // The replacement brings a new connection and a new key, and the block set above must be gone
  // after it.
  const ProviderMessage replace{"replace", std::nullopt,
                                TunnelPayload{connectionFor("c2", 1h), Bytes(32, 5)}};
  EXPECT_TRUE(run(sendMessage(session, replace)).reply.has_value());
  EXPECT_FALSE(decoder.decode<TunnelHealth>(*run(sendMessage(session, {"health"})).reply).blocked);
  // A replacement whose lease has already ended is refused with no data, and so is the message
  // kind "jump" below.
  const ProviderMessage expired{"replace", std::nullopt,
                                TunnelPayload{connectionFor("c3", -1h), Bytes(32, 5)}};
  EXPECT_FALSE(run(sendMessage(session, expired)).reply.has_value());
  EXPECT_FALSE(run(sendMessage(session, {"jump"})).reply.has_value());
  // A message nested 200,000 levels deep is refused without keeping the service busy.
  const Answer deep = run(sendData(session, bytesOf(std::string(200'000, '['))));
  EXPECT_TRUE(deep.answered);
  EXPECT_FALSE(deep.reply.has_value());

  // The relay still uses the start's control addresses after the replacement.
  EXPECT_TRUE(
      run(sendMessage(session, ProviderMessage{"http", RelayRequest(allowed), std::nullopt}))
          .reply.has_value());

  // A second start while up is refused.
  EXPECT_THROW(run(start(session, startPayload(connectionFor("c4", 1h)))), TunnelServiceError);

  // After the stop, messages are answered with no data instead of being left to time out.
  session->stopVPNTunnel();
  EXPECT_EQ(run(waitForStatus(session, VPNStatus::disconnected)), VPNStatus::disconnected);
  const Answer afterStop = run(sendMessage(session, {"health"}));
  EXPECT_TRUE(afterStop.answered);
  EXPECT_FALSE(afterStop.reply.has_value());
}

// Each failing case still reads connecting right after the start, then reaches disconnected.
// setFault runs for every case, with "none" for the payload problems, so no fault carries over to
// the next case.
TEST_F(LinuxVPNServiceTest, StartsThatFailShowConnectingThenDisconnected) {
  struct Case {
    const char* name;
    const char* fault;
    Bytes payload;
  };
  const Bytes good = startPayload(connectionFor("c1", 1h));
  // Every case reuses the one session, so each failed start must leave it ready for the next.
  const std::vector<Case> cases = {
      {"expired lease", "none", startPayload(connectionFor("c1", -1min))},
      {"payload not JSON", "none", bytesOf("{\"connection\":")},
      {"no control addresses", "none",
       JSON::makeEncoder().encodeBytes(
           TunnelPayload{connectionFor("c1", 1h), Bytes(32, 9), std::string("203.0.113.7")})},
      {"data plane fails to start", "fail-start", good},
      {"machine cannot run tunnels", "unavailable", good},
  };
  auto session = savedSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setFault(c.fault);
    EXPECT_EQ(run(start(session, c.payload)), VPNStatus::connecting);
    EXPECT_EQ(run(waitForStatus(session, VPNStatus::disconnected)), VPNStatus::disconnected);
  }

  // With never-connect the tunnel is still connecting after 600 ms, and only the explicit stop
  // brings it to disconnected.
  setFault("never-connect");
  EXPECT_EQ(run(start(session, good)), VPNStatus::connecting);
  run([]() -> Task<> { co_await sleep(600ms); }());
  EXPECT_EQ(session->status(), VPNStatus::connecting);
  session->stopVPNTunnel();
  EXPECT_EQ(run(waitForStatus(session, VPNStatus::disconnected)), VPNStatus::disconnected);
}

TEST_F(LinuxVPNServiceTest, ATunnelThatDropsIsReportedDisconnected) {
  auto session = savedSession();
  // The drop fault comes 3000 ms after the start.
  setFault("drop", "3000");
  run(start(session, startPayload(connectionFor("c1", 1h))));
  // Connected first, then down on its own. The drop comes 3 s after the start, far longer than
  // the 10 ms between reads, so a loaded machine cannot apply both changes before one read.
  EXPECT_EQ(run(waitForStatus(session, VPNStatus::connected)), VPNStatus::connected);
  EXPECT_EQ(run(waitForStatus(session, VPNStatus::disconnected)), VPNStatus::disconnected);
}

TEST_F(LinuxVPNServiceTest, ServiceRestartWhileAMessageWaitsEndsTheWaitAndTheStatus) {
  auto session = savedSession();
  run(start(session, startPayload(connectionFor("c1", 1h))));
  ASSERT_EQ(run(waitForStatus(session, VPNStatus::connected)), VPNStatus::connected);
  // From here on, health messages get no answer, so the only thing that can end the wait below is
  // the service going away.
  setFault("no-health");

  // The health message stays unanswered until the service goes away under it.
  auto kill = [this]() -> Task<> {
    co_await sleep(300ms);
    // Killed off the loop, so loop_ stays free to deliver the end of the pending message while the
    // kill runs.
    auto killService = [this] { service_->kill(); };
    co_await runOnWorker(killService);
  };
  // The kill task runs on loop_ while run() below drives it. pending.value() is awaited
  // afterwards, so the task has finished before the test goes on.
  auto pending = spawn(loop_, kill);
  const auto started = std::chrono::steady_clock::now();
  const Answer answer = run(sendMessage(session, {"health"}));
  EXPECT_TRUE(answer.answered) << "the wait ended by the time-out, not by the service's end";
  EXPECT_FALSE(answer.reply.has_value());
  // The answer came no earlier than about when the kill was due, so it was the kill that ended the
  // wait, not an early reply.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  // The service went away without reporting the tunnel's end, and the session then reads invalid.
  EXPECT_EQ(session->status(), VPNStatus::invalid);
  run(pending.value());

  // Nothing listens: requests fail at once; once the service is back they work again.
  try {
    // With nothing listening on the socket, loading fails at once with the code "unreachable".
    run(preferences_->loadAllFromPreferences());
    ADD_FAILURE() << "loading without a service succeeded";
  } catch (const TunnelServiceError& error) {
    EXPECT_EQ(error.code(), "unreachable");
  }
  // The restarted service uses the same socket. The saved configuration survived it, and the
  // tunnel it reports is down.
  service_->start();
  const auto all = run(preferences_->loadAllFromPreferences());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->connection()->status(), VPNStatus::disconnected);
}

TEST_F(LinuxVPNServiceTest, StoppingTheServiceEndsRelaysInFlightAndTakesTheTunnelDown) {
  auto session = savedSession();
  run(start(session, startPayload(connectionFor("c1", 1h))));
  ASSERT_EQ(run(waitForStatus(session, VPNStatus::connected)), VPNStatus::connected);
  // The sim holds GET /api/v1/locations for 15 s, well past the 7 s the answer must come within,
  // so only the service's stop can end the relay in time.
  httplib::Client control("127.0.0.1", sim_->controlPort());
  const auto delayed = control.Post(
      "/faults/delay", R"({"method":"GET","path":"/api/v1/locations","delayMs":15000})",
      "application/json");
  ASSERT_TRUE(delayed && delayed->status == 200);

  URLRequest slow;
  slow.url = URL::parse("https://" + Environment::apiHost() + "/api/v1/locations");
  slow.headerFields["Authorization"] = "Bearer " + accessToken();
  // Stays -1 until the stop task stores the exit status.
  int exitStatus = -1;
  auto stopService = [this, &exitStatus]() -> Task<> {
    co_await sleep(300ms);
    auto stop = [this] { return service_->stop(); };
    exitStatus = co_await runOnWorker(stop);
  };
  auto stopping = spawn(loop_, stopService);
  const auto started = std::chrono::steady_clock::now();
  const Answer answer =
      run(sendMessage(session, ProviderMessage{"http", RelayRequest(slow), std::nullopt}));
  EXPECT_TRUE(answer.answered);
  EXPECT_FALSE(answer.reply.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 7s) << "the relay was not cut short";
  run(stopping.value());
  EXPECT_EQ(exitStatus, 0) << "the service ends cleanly with a tunnel up and a relay in flight";
  EXPECT_EQ(session->status(), VPNStatus::invalid);
}

// A stopped service (SIGSTOP) accepts connections and answers nothing. On virtual time every
// request ends at its bound with the tunnel's failure, a cancelled caller stops waiting at
// once, and once the service runs again the next request reaches it on a new connection.
TEST_F(LinuxVPNServiceTest, AStoppedServiceHoldsNoRequestBeyondItsBound) {
  // Time on this executor moves only through advance, so the bounds below are checked to the
  // millisecond.
  ManualExecutor manual;
  auto preferences =
      std::make_unique<TunnelServicePreferences>(manual, service_->socket().string());
  // Runs the manual executor until the handle is done, bounded at 20 s, and reports whether it got
  // there.
  auto finished = [&manual](const auto& handle) {
    return manual.runUntil([&] { return handle.isDone(); }, std::chrono::milliseconds(20'000));
  };
  auto saving = spawn(manual, saveManager(preferences.get()));
  ASSERT_TRUE(finished(saving));
  auto session = saving.result()->connection();
  auto starting = spawn(manual, start(session, startPayload(connectionFor("c1", 1h))));
  ASSERT_TRUE(finished(starting));
  ASSERT_TRUE(manual.runUntil([&] { return session->status() == VPNStatus::connected; },
                              std::chrono::milliseconds(20'000)));

  const pid_t pid = service_->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Until every thread of the service has stopped, it could still answer.
  siginfo_t stopped{};
  // WSTOPPED makes waitid return only once the process is reported stopped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &stopped, WSTOPPED), 0);
  // Sends SIGCONT when it leaves scope, so a failed assertion does not leave the service stopped
  // for TearDown.
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};

  // A provider message ends at its 22 s, and the connection with it. The service never said the
  // tunnel went down, so the status stays what it last said (a stop must not read as done).
  std::optional<bool> replied;
  session->sendProviderMessage(JSON::makeEncoder().encodeBytes(ProviderMessage{"health"}),
                               [&manual, &replied](std::optional<Bytes> reply) {
                                 // Sets replied through a post, so it changes only while the
                                 // manual executor runs.
                                 manual.post([&replied, r = reply.has_value()] { replied = r; });
                               });
  manual.runUntilIdle();
  // After 21,999 ms the message is still unanswered and 1 ms more ends it, so the bound is exactly
  // 22 s of executor time.
  manual.advance(21'999ms);
  EXPECT_FALSE(replied.has_value());
  manual.advance(1ms);
  ASSERT_TRUE(replied.has_value());
  EXPECT_FALSE(*replied);
  manual.runUntilIdle();
  EXPECT_EQ(session->status(), VPNStatus::connected);

  // A configuration request (on a new connection, which the stopped service never accepts)
  // ends at its 10 s.
  auto loading = spawn(manual, preferences->loadAllFromPreferences());
  manual.runUntilIdle();
  // The same check for the 10 s bound of a configuration request: still waiting at 9,999 ms, done
  // at 10,000 ms.
  manual.advance(9'999ms);
  EXPECT_FALSE(loading.isDone());
  manual.advance(1ms);
  ASSERT_TRUE(loading.isDone());
  try {
    loading.result();
    ADD_FAILURE() << "a stopped service answered";
  } catch (const TunnelServiceError& error) {
    EXPECT_EQ(error.code(), "timedOut");
    EXPECT_EQ(error.errorCase(), ClientError::tunnelUnavailable);
  }

  // A cancelled caller stops waiting without any time passing.
  auto cancelled = spawn(manual, preferences->loadAllFromPreferences());
  manual.runUntilIdle();
  // Cancelling ends the wait with CancellationError on the next run, with no time advanced.
  cancelled.cancel();
  manual.runUntilIdle();
  ASSERT_TRUE(cancelled.isDone());
  EXPECT_THROW(cancelled.result(), CancellationError);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  // After SIGCONT the reload goes over a new connection and finds the one saved configuration.
  auto reloading = spawn(manual, preferences->loadAllFromPreferences());
  ASSERT_TRUE(finished(reloading));
  EXPECT_EQ(reloading.result().size(), 1u);
  EXPECT_TRUE(manual.runUntil([&] { return session->status() == VPNStatus::connected; },
                              std::chrono::milliseconds(20'000)))
      << "the new connection brings the statuses back";

  session->stopVPNTunnel();
  EXPECT_TRUE(manual.runUntil([&] { return session->status() == VPNStatus::disconnected; },
                              std::chrono::milliseconds(20'000)));
  // The preferences are dropped, then 60 s are advanced, so any timer still queued on the manual
  // executor comes due before the executor is destroyed.
  preferences.reset();
  manual.advance(60s);
}

// Each callback appends one line, such as "finished 0", so a test compares the whole sequence of
// answers at once.
class RecordingDelegate : public SystemExtensionRequestDelegate {
 public:
  void requestNeedsUserApproval() override { calls.push_back("needsApproval"); }
  void requestDidFinish(long result) override {
    calls.push_back("finished " + std::to_string(result));
  }
  void requestDidFail(std::string domain, long code) override {
    calls.push_back("failed " + domain + " " + std::to_string(code));
  }
  std::vector<std::string> calls;
};

// Something else on the service's socket: answers every connection with `text`, then closes
// it (on a thread of its own, for as long as it lives).
class ImpostorSocket {
 public:
  // Listens on a unix socket at the service's path. The zeroed address keeps sun_path terminated
  // even when strncpy cuts the path short.
  ImpostorSocket(const std::filesystem::path& path, std::string text) : text_(std::move(text)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    std::filesystem::create_directories(path.parent_path());
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        // The destructor's shutdown makes accept return an error, and that ends the thread.
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ::send(client, text_.data(), text_.size(), MSG_NOSIGNAL);
        close(client);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for the thread to end, and
  // only then is the descriptor closed.
  ~ImpostorSocket() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::string text_;
  std::thread thread_;
};

// The cases run in order on one requests object. Once "no service" has stopped the service, it
// stays stopped for the impostor cases that follow.
TEST_F(LinuxVPNServiceTest, ActivationAnswersFollowTheService) {
  struct Case {
    const char* name;
    const char* fault;     // none: the service is stopped
    const char* impostor;  // what answers on the socket instead, if anything
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"provider ready", "none", nullptr, "finished 0"},
      {"data plane unavailable", "unavailable", nullptr, "failed vudedarezor.tunnel 1"},
      {"no service", nullptr, nullptr, "needsApproval"},
      {"user refused", nullptr,
       R"({"error":"permissionDenied","id":null,"message":"no","ok":false})"
       "\n",
       "failed vudedarezor.tunnel 2"},
      {"closed without an answer", nullptr, "", "failed vudedarezor.tunnel 3"},
      {"unreadable answer", nullptr, "<html>\n", "failed vudedarezor.tunnel 3"},
  };
  TunnelServiceExtensionRequests requests(loop_, service_->socket().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault) {
      setFault(c.fault);
    } else if (service_->running()) {
      service_->stop();
    }
    std::optional<ImpostorSocket> impostor;
    if (c.impostor) impostor.emplace(service_->socket(), c.impostor);
    auto delegate = std::make_shared<RecordingDelegate>();
    requests.submitActivationRequest(Environment::tunnelBundleIdentifier(), delegate);
    // The delegate is only called later, so an answer delivered inside submitActivationRequest
    // would show up here as a non-empty list.
    EXPECT_TRUE(delegate->calls.empty()) << "answers never come inside the call";
    auto wait = [delegate]() -> Task<> {
      // Polls every 10 ms for up to 10 s until the first answer arrives.
      for (int i = 0; i < 1000 && delegate->calls.empty(); ++i) co_await sleep(10ms);
    };
    run(spawn(loop_, wait).value());
    EXPECT_EQ(delegate->calls, std::vector<std::string>{c.expected});
    if (impostor) {
      impostor.reset();
      // The socket file stays behind after the impostor closes, and removing it lets the next
      // impostor bind the same path.
      std::filesystem::remove(service_->socket());
    }
  }
}

}  // namespace
}  // namespace vz
