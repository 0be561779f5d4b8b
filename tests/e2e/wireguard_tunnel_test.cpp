// The real tunnel end to end: the tunnel controller drives the tunnel service (WireGuard data
// plane) in a client namespace over its socket; a wireguard-go gateway and the simulated vendor
// service run in a service namespace. Every test builds its own bed and removes it, also when it
// fails. Root only; the reason is printed when a test skips.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/system/linux/tunnel_service_extension_requests.h"
#include "app/system/linux/tunnel_service_preferences.h"
#include "app/system/tunnel_controller.h"
#include "core/async/event_loop.h"
#include "core/async/sleep.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/provider_messages.h"
#include "tests/e2e/network_test_bed.h"
#include "tests/support/tunnel_service_process.h"
#include "tools/service-sim/service.h"
#include "tools/tunnel-service/service_lock.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using testing::inNamespace;
using testing::mustRun;
using testing::NamespaceTCPServer;
using testing::NetworkTestBed;
using testing::sendOverTCP;
using testing::TunnelServiceProcess;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
// The bound for traffic that needs a new handshake: WireGuard sends a lost handshake initiation
// again only after 5 s and up to a third of a second more.
constexpr int kNewHandshakeMs = 15'000;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Each test gets its own temp folder and a fresh bed with gateway 0. SetUp starts the vendor
// service in the service namespace and the tunnel service in the client namespace, then builds a
// controller that talks to that service over its socket. The order matters: the forward and the
// daemon's arguments both need the port, which exists only after sim_->start().
class WireGuardTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here, before anything is created, leaves every pointer null and folder_ empty, so
    // TearDown has nothing to do.
    const std::string reason = testing::netnsSkipReason();
    if (!reason.empty()) GTEST_SKIP() << "skipped: " << reason;
    // mkdtemp overwrites the trailing XXXXXX of the buffer in place, so after the call `pattern`
    // holds the path of the folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    bed_ = std::make_unique<NetworkTestBed>();
    clientKeys_ = testing::makeKeyPair();
    // The gateway accepts only this client public key. The returned reference points into an
    // object the bed owns through a unique_ptr, so gateway_ stays valid until bed_ is reset.
    gateway_ = &bed_->addGateway(0, clientKeys_.publicKey);

    // The vendor service listens on the service namespace's loopback; 127.77.0.1 forwards to it.
    sim_ = std::make_unique<sim::ServiceSim>(sim::ServiceSim::Options{folder_ / "sim", "", 0, 0});
    // Calling start() on a thread inside the service namespace binds the listening socket there.
    // inNamespace waits for that thread, so sim_->port() is set on the next line.
    inNamespace(bed_->serviceNamespace(), [this] { sim_->start(); });
    bed_->forwardToServiceLoopback(static_cast<std::uint16_t>(sim_->port()));

    // The daemon runs in the client namespace; the socket is a file, reachable from here.
    const auto wrapper = folder_ / "in-client-namespace.sh";
    // "$@" passes every argument through unchanged, so the wrapper runs any command as `ip netns
    // exec <client namespace> ...`.
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << kIp << " netns exec " << bed_->clientNamespace()
                           << " \"$@\"\n";
    // owner_all sets read, write and execute for the owner only, which makes the script runnable
    // for the test's own (root) user.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // daemon.sh starts the tunnel service binary through the wrapper. Both TunnelServiceProcess
    // and the second-service test below run it through this script, so every daemon lands in the
    // client namespace.
    std::ofstream(folder_ / "daemon.sh")
        << "#!/bin/sh\nexec " << wrapper.string() << " " << VZ_TUNNEL_SERVICE_BINARY << " \"$@\"\n";
    std::filesystem::permissions(folder_ / "daemon.sh", std::filesystem::perms::owner_all);
    // The interface name is unique on the machine, and the control connection uses the sim's port
    // and its CA file.
    service_ = std::make_unique<TunnelServiceProcess>(
        (folder_ / "daemon.sh").string(), folder_,
        std::vector<std::string>{
            "--data-plane", "wireguard", "--interface", bed_->clientInterface(), "--control-port",
            std::to_string(sim_->port()), "--control-ca", sim_->caFile().string()});
    std::filesystem::create_directories(folder_ / "run");
    service_->start();

    // The preferences and the extension requests use one and the same daemon socket path.
    auto preferences = std::make_shared<TunnelServicePreferences>(loop_, service_->socket());
    auto requests = std::make_shared<TunnelServiceExtensionRequests>(loop_, service_->socket());
    // The first getter always answers false; the second always returns the fixed path.
    ActivationSettings activationOff{[] { return std::optional<bool>(false); },
                                     [] { return std::string("/usr/bin/vudedarezor"); }};
    controller_ = std::make_unique<TunnelController>(
        loop_, preferences, requests, activationOff, [](std::string host) -> Task<std::string> {
          // The endpoint is an address already; both control hosts sit behind 127.77.0.1.
          co_return host.starts_with("127.") ? host : std::string("127.77.0.1");
        });
  }

  // Teardown goes from the outside in: controller, daemon, sim, bed, then the folder. Each step
  // tolerates a SetUp that skipped or stopped partway.
  void TearDown() override {
    if (controller_) {
      try {
        // stop() runs even when no tunnel was started. Its exceptions are swallowed so that the
        // daemon, namespaces and folder are still removed.
        run(controller_->stop());
      } catch (const std::exception&) {
      }
    }
    controller_.reset();
    service_.reset();
    if (sim_) sim_->stop();
    sim_.reset();
    bed_.reset();
    // folder_ is empty only when SetUp skipped before mkdtemp.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the test thread until `task` has finished on the fixture's loop, then returns its
    // value.
    return runBlocking(loop_, std::move(task));
  }
  void pause(std::chrono::milliseconds duration) {
    // The duration is passed as a coroutine parameter, not a capture. The lambda object is a
    // temporary that dies at the end of this expression, but parameters are copied into the
    // coroutine frame.
    run([](std::chrono::milliseconds d) -> Task<> { co_await sleep(d); }(duration));
  }

  void startTunnel() {
    // prepare() runs before start(). start() gets connection "c1" through the first gateway
    // together with the client's private key.
    run(controller_->prepare());
    run(controller_->start(NetworkTestBed::connectionThrough(*gateway_, "c1"),
                           clientKeys_.privateKey));
  }

  // The relayed request reached the vendor service when any HTTP status came back.
  int relayStatus() {
    URLRequest request;
    request.url = URL::parse("https://" + Environment::apiHost() + "/api/v1/locations");
    const Bytes reply =
        run(controller_->message(ProviderMessage{"http", RelayRequest(request), std::nullopt}));
    // Only the status is decoded from the relay reply; the body is ignored.
    return JSON::makeDecoder().decode<RelayResponse>(reply).status;
  }

  std::string nftInClient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kIp, "netns", "exec", bed_->clientNamespace(), kNft};
    argv.insert(argv.end(), args.begin(), args.end());
    // Only the output is returned and the exit code is ignored. If the table is missing, the
    // output is nft's error text, and leakedPackets then reports it as a failure.
    return testing::runCommand(argv).output;
  }

  // Counts the IPv4 packets without WireGuard's mark that leave the client on its underlay,
  // forwarded ones included: postrouting after the kill switch sees only what it passed.
  void countLeaks() {
    // Defines table vzcount with a named counter, "leaked", in a postrouting chain at priority
    // 100. The chain matches IPv4 packets leaving "vzv<id>c" without mark 51820.
    const auto file = folder_ / "count.nft";
    std::ofstream(file) << "table inet vzcount {\n  counter leaked {}\n  chain post {\n"
                        << "    type filter hook postrouting priority 100; policy accept;\n"
                        << "    meta nfproto ipv4 oifname \"vzv" << bed_->id()
                        << "c\" meta mark != 51820 counter name leaked\n  }\n}\n";
    // Tests call this before startTunnel, so every packet from the start onward is counted.
    mustRun({kIp, "netns", "exec", bed_->clientNamespace(), kNft, "-f", file.string()});
  }
  std::uint64_t leakedPackets() {
    // The listing contains "packets N bytes M" and the regex takes N. For example, "counter leaked
    // { packets 3 bytes 252 }" gives 3.
    const std::string text = nftInClient({"list", "counter", "inet", "vzcount", "leaked"});
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("packets ([0-9]+)"))) {
      // A missing counter records a non-fatal failure and returns 0, so the caller's EXPECT of 0
      // cannot hide it.
      ADD_FAILURE() << "no counter: " << text;
      return 0;
    }
    return std::stoull(match[1].str());
  }

  // What `--status` prints; its first question waits for the service's data-plane queue.
  std::string serviceStatusText() {
    // Runs outside the namespace; it reaches the daemon only because its socket is a file path.
    return mustRun({VZ_TUNNEL_SERVICE_BINARY, "--status", "--socket", service_->socket().string()});
  }

  // Ends the client's wireguard-go by its PID and waits until it is gone.
  void killClientWireGuard() {
    pid_t wireguard = -1;
    // Scans every process's cmdline for "wireguard-go" and this bed's interface name. If several
    // processes match, the last one found wins.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Skips entries of /proc that are not process ids, such as "self".
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the open and the read, which then fails with ESRCH. Unlike
      // istreambuf_iterator, which throws that out of libstdc++'s filebuf, this reads it as "".
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      std::ostringstream read;
      read << cmdline.rdbuf();
      const std::string text = read.str();
      if (text.find("wireguard-go") != std::string::npos &&
          text.find(bed_->clientInterface()) != std::string::npos) {
        // cmdline separates arguments with NUL bytes, but find() searches across them, so both
        // substrings may sit in different arguments.
        wireguard = static_cast<pid_t>(std::stol(name));
      }
    }
    // A fatal assertion returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test.
    ASSERT_GT(wireguard, 0);
    ::kill(wireguard, SIGKILL);
    // kill with signal 0 only checks that the PID still exists. The loop waits at most 100 × 20 ms
    // = 2 s.
    for (int i = 0; i < 100 && ::kill(wireguard, 0) == 0; ++i) pause(20ms);
  }

  // loop_ is declared first, so it is built before and destroyed after every member declared below
  // it.
  EventLoop loop_;
  std::filesystem::path folder_;
  std::unique_ptr<NetworkTestBed> bed_;
  testing::KeyPair clientKeys_;
  // Not owning: it points at the gateway held by bed_.
  NetworkTestBed::Gateway* gateway_ = nullptr;
  std::unique_ptr<sim::ServiceSim> sim_;
  std::unique_ptr<TunnelServiceProcess> service_;
  std::unique_ptr<TunnelController> controller_;
};

// The handshake happens within start(). The payload must cross the gateway, and the relay must
// answer.
TEST_F(WireGuardTunnelTest, StartConnectsWithARealHandshakeAndCarriesTCP) {
  const auto started = std::chrono::steady_clock::now();
  startTunnel();
  std::printf("[ benchmark ] start to first handshake (connected): %.0f ms\n", msSince(started));
  EXPECT_TRUE(controller_->isActive());

  const TunnelHealth first = run(controller_->health());
  ASSERT_TRUE(first.handshake.has_value());
  EXPECT_FALSE(first.blocked);

  NamespaceTCPServer server(bed_->serviceNamespace(), gateway_->innerAddress, 8080);
  // first is the gateway's received byte count and second its sent count.
  const auto gatewayBefore = bed_->gatewayCounters(*gateway_);
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 200'000), 200'000);
  const auto gatewayAfter = bed_->gatewayCounters(*gateway_);
  // The gateway receives the encrypted packets with their headers, so its count must exceed the
  // 200 000 payload bytes.
  EXPECT_GT(gatewayAfter.first, gatewayBefore.first + 200'000) << "the gateway saw the bytes";

  const TunnelHealth later = run(controller_->health());
  EXPECT_GT(later.txBytes, first.txBytes + 200'000);
  EXPECT_GT(later.rxBytes, first.rxBytes);
  // Dividing by 100 keeps the status class; for example, 401 / 100 = 4.
  EXPECT_EQ(relayStatus() / 100, 4) << "the vendor service refuses a request without a token";
}

TEST_F(WireGuardTunnelTest, BlockStopsTunnelTrafficWhileTheRelayStillWorks) {
  startTunnel();
  NamespaceTCPServer server(bed_->serviceNamespace(), gateway_->innerAddress, 8080);
  ASSERT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000), 1000);

  run(controller_->block());
  EXPECT_TRUE(run(controller_->health()).blocked);
  // A 1500 ms limit turns a blocked connect into -1 instead of waiting the default 3 s.
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000, 1500), -1);
  // Any status of 100 or more shows that an HTTP reply came back through the block.
  EXPECT_GE(relayStatus(), 100) << "marked control traffic passes the block";

  // A replacement clears the block.
  run(controller_->replace(NetworkTestBed::connectionThrough(*gateway_, "c2"),
                           clientKeys_.privateKey));
  // The replacement may need a fresh handshake, so this send gets kNewHandshakeMs.
  EXPECT_FALSE(run(controller_->health()).blocked);
  EXPECT_EQ(
      sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000, kNewHandshakeMs),
      1000);
}

TEST_F(WireGuardTunnelTest, StopRemovesEveryAddressRouteRuleAndTable) {
  // Taken before the start, so equality after the stop means that everything the start added is
  // gone.
  const std::string before = bed_->clientNetworkState();
  startTunnel();
  const std::string during = bed_->clientNetworkState();
  EXPECT_NE(during.find(bed_->clientInterface()), std::string::npos);
  // The nftables table, the suppress rule and the lookup into table 51820 mark the tunnel's
  // routing; each must appear while connected.
  EXPECT_NE(during.find("table inet vudedarezor"), std::string::npos);
  EXPECT_NE(during.find("suppress_prefixlength 0"), std::string::npos);
  EXPECT_NE(during.find("lookup 51820"), std::string::npos);
  const auto stopping = std::chrono::steady_clock::now();
  run(controller_->stop());
  std::printf("[ benchmark ] stop: %.0f ms\n", msSince(stopping));
  EXPECT_EQ(bed_->clientNetworkState(), before);
  // wireguard-go's control socket, named after the interface, must be removed as well.
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/" + bed_->clientInterface() + ".sock"));
}

TEST_F(WireGuardTunnelTest, AServiceShutDownWhileConnectedLeavesNothingToKeepAfterARestart) {
  const std::string before = bed_->clientNetworkState();
  startTunnel();
  // Exit code 0 means an orderly shutdown, which must restore the network state by itself.
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_EQ(bed_->clientNetworkState(), before);
  service_->start();
  // The status query runs after the restarted service's clean-up.
  EXPECT_NE(serviceStatusText().find("blocked: no"), std::string::npos);
  EXPECT_EQ(bed_->clientNetworkState(), before);
}

// Three rows start a second daemon that shares, in turn, the socket and state, only the interface,
// or only the namespace. Each must exit 1 with the lock message and leave the first tunnel's state
// and kill switch as they were.
TEST_F(WireGuardTunnelTest, ASecondServiceEndsAtOnceAndLeavesTheRunningTunnelAlone) {
  countLeaks();
  startTunnel();
  NamespaceTCPServer server(bed_->serviceNamespace(), gateway_->innerAddress, 8080);
  ASSERT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000), 1000);
  const std::string during = bed_->clientNetworkState();

  // The name differs by one suffix letter, so the third row shares nothing with the first daemon
  // but the namespace.
  const std::string otherInterface = bed_->clientInterface() + "x";
  struct Row {
    const char* name;
    std::filesystem::path socket;
    std::filesystem::path stateFolder;
    std::string interfaceName;
  };
  const std::vector<Row> rows{
      {"the same arguments", service_->socket(), service_->stateFolder(), bed_->clientInterface()},
      {"the same interface", folder_ / "b" / "tunnel.sock", folder_ / "b" / "state",
       bed_->clientInterface()},
      {"the same network namespace", folder_ / "c" / "tunnel.sock", folder_ / "c" / "state",
       otherInterface},
  };
  // timeout 10 bounds a daemon that wrongly keeps running.
  for (const Row& row : rows) {
    // A service that does start is ended by the time-out (exit 124), and the checks tell.
    const testing::CommandResult second = testing::runCommand(
        {"/usr/bin/timeout", "10", (folder_ / "daemon.sh").string(), "--socket",
         row.socket.string(), "--state-dir", row.stateFolder.string(), "--data-plane", "wireguard",
         "--interface", row.interfaceName, "--control-port", std::to_string(sim_->port()),
         "--control-ca", sim_->caFile().string()});
    EXPECT_EQ(second.exitCode, 1) << row.name << ": " << second.output;
    EXPECT_NE(second.output.find("is held by another tunnel service, pid "), std::string::npos)
        << row.name << ": " << second.output;
    EXPECT_EQ(bed_->clientNetworkState(), during) << row.name;
    // Unmarked datagrams toward the underlay must still be dropped after each second daemon exits.
    testing::sendUDP(bed_->clientNamespace(), "127.77.0.1", 9, 20);
    EXPECT_EQ(leakedPackets(), 0u) << row.name;
  }
  ::unlink(
      ("/var/run/wireguard/" + tunnel::ServiceLock::interfaceFileName(otherInterface)).c_str());

  // The first daemon still reports itself connected, and traffic still reaches the gateway.
  EXPECT_NE(serviceStatusText().find("tunnel: connected"), std::string::npos);
  const auto gatewayBefore = bed_->gatewayCounters(*gateway_);
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 100'000), 100'000);
  EXPECT_GT(bed_->gatewayCounters(*gateway_).first, gatewayBefore.first + 100'000)
      << "the traffic went through the tunnel";
}

TEST_F(WireGuardTunnelTest, ADeadWireGuardLeavesTrafficBlockedEvenToTheEndpoint) {
  countLeaks();
  startTunnel();
  NamespaceTCPServer server(bed_->serviceNamespace(), gateway_->innerAddress, 8080);
  // This listener sits on the service's underlay address, which needs no tunnel; it must receive
  // nothing.
  NamespaceTCPServer underlay(bed_->serviceNamespace(), "127.77.0.1", 8081);
  ASSERT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000), 1000);

  ASSERT_NO_FATAL_FAILURE(killClientWireGuard());

  // Both the tunnel address and the bare underlay address must fail within 1 s once wireguard-go
  // is gone.
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000, 1000), -1);
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), "127.77.0.1", 8081, 1000, 1000), -1);
  // Only WireGuard's marked socket may reach the endpoint; any other process is held back.
  testing::sendUDP(bed_->clientNamespace(), gateway_->endpoint, gateway_->port, 20);
  // The counter counts only unmarked packets, so the datagrams sent to the endpoint from a plain
  // socket would show up here.
  EXPECT_EQ(leakedPackets(), 0u);
  EXPECT_EQ(underlay.bytesReceived(), 0u);
}

TEST_F(WireGuardTunnelTest, ForwardedTrafficStaysInsideTheKillSwitch) {
  // Creates the third namespace; its client-side link is the forwarding veth routedLink().
  const std::string routed = bed_->addRoutedNamespace();
  countLeaks();
  startTunnel();
  // What a container runtime adds: its traffic leaves the tunnel under the client's address.
  const auto masquerade = folder_ / "masquerade.nft";
  std::ofstream(masquerade) << "table ip vzmasq {\n  chain post {\n"
                            << "    type nat hook postrouting priority srcnat;\n"
                            << "    oifname \"" << bed_->clientInterface()
                            << "\" masquerade\n  }\n}\n";
  // The masquerade table is loaded into the client namespace after the tunnel started.
  mustRun({kIp, "netns", "exec", bed_->clientNamespace(), kNft, "-f", masquerade.string()});
  NamespaceTCPServer server(bed_->serviceNamespace(), gateway_->innerAddress, 8080);
  NamespaceTCPServer underlay(bed_->serviceNamespace(), "10.198.0.1", 8081);
  // From the routed namespace, the traffic is forwarded and masqueraded by the client namespace.
  EXPECT_EQ(sendOverTCP(routed, gateway_->innerAddress, 8080, 1000, 5000), 1000)
      << "forwarded traffic passes through the tunnel";

  // The local subnet (reached through the main table), the tunnel's network and beyond.
  const auto probe = [&] {
    // The local subnet is routable through the main table, but the kill switch must refuse it.
    EXPECT_EQ(sendOverTCP(routed, "10.198.0.1", 8081, 1000, 1000), -1);
    // The probe covers three destinations: the local subnet, the gateway's inner address, and an
    // address outside every bed network.
    for (const char* address : {"10.198.0.1", "10.201.0.1", "198.51.100.7"}) {
      testing::sendUDP(routed, address, 9, 20);
    }
  };
  probe();
  EXPECT_EQ(leakedPackets(), 0u) << "while connected";

  ASSERT_NO_FATAL_FAILURE(killClientWireGuard());
  // Once wireguard-go is killed, forwarded traffic to the gateway must fail instead of taking the
  // underlay.
  EXPECT_EQ(sendOverTCP(routed, gateway_->innerAddress, 8080, 1000, 1000), -1);
  probe();
  EXPECT_EQ(leakedPackets(), 0u) << "after wireguard-go died";
  // Even forwarded TCP must never reach the underlay listener.
  EXPECT_EQ(underlay.bytesReceived(), 0u);
}

TEST_F(WireGuardTunnelTest, AKilledServiceKeepsTheKillSwitchUntilTheClientStops) {
  countLeaks();
  const std::string before = bed_->clientNetworkState();
  startTunnel();
  NamespaceTCPServer underlay(bed_->serviceNamespace(), "127.77.0.1", 8081);

  // kill() gives the daemon no chance to clean up. The restarted daemon must then find the
  // leftovers and hold traffic blocked.
  service_->kill();
  service_->start();
  EXPECT_NE(serviceStatusText().find("blocked: yes"), std::string::npos);
  // The old tunnel and its routing are gone, src_valid_mark back to what the start found.
  const std::string held = bed_->clientNetworkState();
  // The interface and the policy rule must be gone, while the nftables table stays as the kill
  // switch.
  EXPECT_EQ(held.find(bed_->clientInterface()), std::string::npos) << held;
  EXPECT_EQ(held.find("lookup 51820"), std::string::npos) << held;
  EXPECT_NE(held.find("src_valid_mark = 0"), std::string::npos) << held;
  EXPECT_NE(held.find("table inet vudedarezor"), std::string::npos) << held;

  // Nothing may pass the kept kill switch: no TCP to the underlay, and no unmarked UDP to it or to
  // the endpoint.
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), "127.77.0.1", 8081, 1000, 1000), -1);
  testing::sendUDP(bed_->clientNamespace(), "127.77.0.1", 9, 20);
  testing::sendUDP(bed_->clientNamespace(), gateway_->endpoint, gateway_->port, 20);
  const std::uint64_t leaked = leakedPackets();
  std::printf("[ measure ] packets leaked between the restart and the stop: %llu\n",
              static_cast<unsigned long long>(leaked));
  EXPECT_EQ(leaked, 0u);
  EXPECT_EQ(underlay.bytesReceived(), 0u);

  // stop() returns before the daemon's worker has restored everything, so the loop below polls.
  run(controller_->stop());
  std::string after;
  // The loop polls at most 100 × 50 ms = 5 s, until the state matches the snapshot from before the
  // start.
  for (int i = 0; i < 100; ++i) {  // the stop runs on the service's worker
    after = bed_->clientNetworkState();
    if (after == before) break;
    pause(50ms);
  }
  EXPECT_EQ(after, before);
  // The underlay answering again shows that the kill switch was lifted.
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), "127.77.0.1", 8081, 1000), 1000);
}

TEST_F(WireGuardTunnelTest, AReplacementStartsADeadWireGuardAgain) {
  startTunnel();
  NamespaceTCPServer server(bed_->serviceNamespace(), gateway_->innerAddress, 8080);
  // Killing wireguard-go leaves traffic blocked until the replacement below.
  ASSERT_NO_FATAL_FAILURE(killClientWireGuard());
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000, 1000), -1);
  // The replacement goes through the same gateway with a new connection id, "c2".
  run(controller_->replace(NetworkTestBed::connectionThrough(*gateway_, "c2"),
                           clientKeys_.privateKey));
  EXPECT_EQ(
      sendOverTCP(bed_->clientNamespace(), gateway_->innerAddress, 8080, 1000, kNewHandshakeMs),
      1000);
  EXPECT_TRUE(run(controller_->health()).handshake.has_value());
}

TEST_F(WireGuardTunnelTest, ReplaceMovesToASecondGatewayOnTheSameInterface) {
  // Gateway 1 is added before the start, so both gateways exist when the tunnel first comes up.
  auto& second = bed_->addGateway(1, clientKeys_.publicKey);
  startTunnel();
  const std::string linkBefore =
      mustRun({kIp, "-n", bed_->clientNamespace(), "-o", "link", "show", bed_->clientInterface()});

  const auto replaced = std::chrono::steady_clock::now();
  run(controller_->replace(NetworkTestBed::connectionThrough(second, "c2"),
                           clientKeys_.privateKey));
  bool handshake = false;
  // The loop polls up to 15 000 / 20 = 750 rounds of 20 ms. It succeeds only when gateway 1 has
  // received bytes and the controller reports a handshake.
  for (int i = 0; i < kNewHandshakeMs / 20 && !handshake; ++i) {
    handshake =
        bed_->gatewayCounters(second).first > 0 && run(controller_->health()).handshake.has_value();
    if (!handshake) pause(20ms);
  }
  ASSERT_TRUE(handshake);
  std::printf("[ benchmark ] replace to new handshake: %.0f ms\n", msSince(replaced));

  const std::string linkAfter =
      mustRun({kIp, "-n", bed_->clientNamespace(), "-o", "link", "show", bed_->clientInterface()});
  // `ip -o link show` begins each line with the interface index, for example "7: vzt...".
  // Comparing the text before the first ':' compares the indices.
  EXPECT_EQ(linkAfter.substr(0, linkAfter.find(':')), linkBefore.substr(0, linkBefore.find(':')))
      << "same interface index";
  const std::string addresses =
      mustRun({kIp, "-n", bed_->clientNamespace(), "-4", "addr", "show", bed_->clientInterface()});
  // The address from gateway 1's connection must replace the one from gateway 0.
  EXPECT_NE(addresses.find(second.clientAddress), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find(gateway_->clientAddress), std::string::npos) << addresses;
  NamespaceTCPServer server(bed_->serviceNamespace(), second.innerAddress, 8080);
  EXPECT_EQ(sendOverTCP(bed_->clientNamespace(), second.innerAddress, 8080, 1000, 5000), 1000);
}

TEST_F(WireGuardTunnelTest, ThroughputThroughTheTunnelAgainstTheBareVeth) {
  constexpr std::size_t kBytes = 100'000'000;
  // The server lives only inside the lambda, so it is stopped before the next measurement. The
  // lambda returns the elapsed milliseconds.
  const auto measure = [this](const std::string& address, std::uint16_t port) {
    NamespaceTCPServer server(bed_->serviceNamespace(), address, port);
    const auto started = std::chrono::steady_clock::now();
    const long long got = sendOverTCP(bed_->clientNamespace(), address, port, kBytes, 60'000);
    const double ms = msSince(started);
    EXPECT_EQ(got, static_cast<long long>(kBytes));
    return ms;
  };
  // The bare veth is measured before the tunnel starts. Each measurement uses its own port.
  const double bare = measure("127.77.0.1", 9000);
  startTunnel();
  const double tunnel = measure(gateway_->innerAddress, 9001);
  // The payload is 1e8 bytes, so MB/s = 1e8 / 1e6 / (ms / 1000) = 1e5 / ms; for example, 500 ms
  // gives 200 MB/s. bare / tunnel is the tunnel's throughput as a fraction of the veth's.
  std::printf(
      "[ benchmark ] 100 MB over TCP: veth %.0f ms (%.0f MB/s), tunnel %.0f ms "
      "(%.0f MB/s), tunnel/veth throughput ratio %.2f\n",
      bare, 1e5 / bare, tunnel, 1e5 / tunnel, bare / tunnel);
}

}  // namespace
}  // namespace vz
