// The tunnel service's WireGuard data plane against plain wireguard-go brought up by hand (spawn,
// UAPI set, netlink) between the same network namespaces, in interleaved rounds: start request to
// first handshake, replace to the new gateway's handshake, then TCP throughput and the time of a
// small TCP exchange through each tunnel. Prints medians, ranges and the ratios (service / plain).
// Needs root, /dev/net/tun and wireguard-go; otherwise says why and exits 0.
//
// Usage: wireguard_start_bench [ROUNDS] (default 10)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/provider_messages.h"
#include "tests/e2e/network_test_bed.h"
#include "tests/support/tunnel_service_process.h"
#include "tools/tunnel-service/wireguard/route_netlink.h"
#include "tools/tunnel-service/wireguard/wireguard_data_plane.h"
#include "tools/tunnel-service/wireguard/wireguard_uapi.h"

extern char** environ;

namespace vz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::inNamespace;
using testing::NetworkTestBed;
using tunnel::WireGuardDataPlane;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kWireGuard = "/usr/bin/wireguard-go";
constexpr std::size_t kThroughputBytes = 50'000'000;
constexpr int kExchanges = 20;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// UAPI socket of an interface, for example "wg0" gives "/var/run/wireguard/wg0.sock". The service
// and the plain run use the same interface name, so both are read through the same path.
std::string socketOf(const std::string& interfaceName) {
  return "/var/run/wireguard/" + interfaceName + ".sock";
}

// Polls the interface's UAPI every millisecond until its peer reports a handshake with
// `endpoint`; returns when that was seen.
Clock::time_point awaitHandshake(const std::string& interfaceName, const std::string& endpoint) {
  tunnel::WireGuardUAPI uapi(socketOf(interfaceName));
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    try {
      const auto state = uapi.get();
      if (state.lastHandshakeSec != 0 && state.endpoint.starts_with(endpoint + ":")) {
        return Clock::now();
      }
    } catch (const DataPlaneError&) {
    }
    if (Clock::now() > deadline) throw std::runtime_error("no handshake within 10 s");
    std::this_thread::sleep_for(1ms);
  }
}

// Wall-clock time of the interface's last handshake.
std::chrono::system_clock::time_point lastHandshake(const std::string& interfaceName) {
  tunnel::WireGuardUAPI uapi(socketOf(interfaceName));
  const auto state = uapi.get();
  // Seconds and nanoseconds are added onto the system clock's epoch, so the result can be
  // subtracted from system_clock::now(), as the detection figure does.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(state.lastHandshakeSec) +
          std::chrono::nanoseconds(state.lastHandshakeNsec)));
}

// One connection to the service's socket, speaking its JSON lines.
class ServiceClient {
 public:
  explicit ServiceClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most sun_path minus one byte is copied, so the path
    // stays terminated; a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the tunnel service");
    }
  }
  ~ServiceClient() { ::close(fd_); }

  // Sends `request` and returns its reply; events read meanwhile are kept.
  nlohmann::json call(nlohmann::json request) {
    // Ids count up from 1, so the reply is matched to this request by id.
    request["id"] = ++nextId_;
    const std::string line = request.dump() + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE; a partial send also
    // counts as failure.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot send to the tunnel service");
    }
    for (;;) {
      nlohmann::json reply = next();
      // Events are queued for awaitStatus. Replies carrying any other id are dropped.
      if (reply.contains("event")) {
        events_.push_back(std::move(reply));
      } else if (reply.value("id", std::uint64_t{0}) == nextId_) {
        // A reply with "ok" false or missing throws, with the reply's text in the message.
        if (!reply.value("ok", false)) throw std::runtime_error("service: " + reply.dump());
        return reply;
      }
    }
  }

  // Waits for the status event `status`; returns when it was read.
  Clock::time_point awaitStatus(int status) {
    // Takes queued events in arrival order and discards those that do not match, so events before
    // the wanted status are lost. The returned time is when the event was read here.
    for (;;) {
      while (!events_.empty()) {
        const nlohmann::json event = std::move(events_.front());
        events_.erase(events_.begin());
        if (event.value("event", "") == "status" && event.value("status", -1) == status) {
          return Clock::now();
        }
      }
      events_.push_back(next());
    }
  }

 private:
  // Returns one JSON line. The buffer keeps any partial line across calls; waits at most 15 s for
  // data and treats a zero-length recv as the peer closing.
  nlohmann::json next() {
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return nlohmann::json::parse(line);
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 15'000) <= 0) throw std::runtime_error("the tunnel service is silent");
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("the tunnel service closed the connection");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::uint64_t nextId_ = 0;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
};

std::string base64(const Bytes& bytes) { return JSON::encodeBase64(bytes); }

TunnelPayload payloadFor(const NetworkTestBed::Gateway& gateway, const Bytes& privateKey) {
  Connection connection = NetworkTestBed::connectionThrough(gateway, "c1");
  std::map<std::string, std::string> control;
  for (const auto& host : controlHosts()) control.emplace(host, "127.77.0.1");
  return TunnelPayload{std::move(connection), privateKey, gateway.endpoint, std::move(control)};
}

// What a person does by hand, without the shell's process starts: wireguard-go, one UAPI set,
// the address, MTU and link through netlink, and wg-quick's routing.
class PlainWireGuard {
 public:
  PlainWireGuard(std::string ns, std::string interfaceName)
      : ns_(std::move(ns)), name_(std::move(interfaceName)) {}
  ~PlainWireGuard() { stop(); }

  // From nothing to the first handshake with `gateway`.
  void start(const NetworkTestBed::Gateway& gateway, const Bytes& privateKey) {
    inNamespace(ns_, [&] {
      std::string program = kWireGuard, foreground = "-f", name = name_;
      char* argv[] = {program.data(), foreground.data(), name.data(), nullptr};
      // With -f and this variable, the spawned process stays the one that stop() signals and waits
      // for. Only these two variables are passed; nothing is inherited.
      std::vector<std::string> env = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"};
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      if (::posix_spawn(&pid_, kWireGuard, nullptr, nullptr, argv, envp.data()) != 0) {
        throw std::runtime_error("cannot start wireguard-go");
      }
      tunnel::WireGuardUAPI uapi(socketOf(name_));
      // Waits up to 5 s for the new process's UAPI socket to answer, then rethrows the last error.
      const auto deadline = Clock::now() + 5s;
      for (;;) {
        try {
          uapi.get();
          break;
        } catch (const DataPlaneError&) {
          if (Clock::now() > deadline) throw;
          std::this_thread::sleep_for(1ms);
        }
      }
      // Sets no listen port, sets the fwmark, and replaces any existing peers with the single peer
      // for `gateway`.
      uapi.set(tunnel::WireGuardSettings{
          privateKey, std::nullopt, WireGuardDataPlane::kMark, true, {peerFor(gateway)}});
      // Created inside the namespace callback, so the netlink socket works on ns_'s interfaces.
      netlink_ = std::make_unique<tunnel::RouteNetlink>();
      ifindex_ = netlink_->linkIndex(name_);
      netlink_->addAddress(ifindex_, gateway.clientAddress);
      netlink_->setUp(ifindex_, 1420);
      // Routing in the style of wg-quick: a default route in the tunnel's own table, and rules
      // keyed on the mark. Packets that carry the mark are kept out of that table; src_valid_mark
      // lets the marked packets pass the kernel's source check.
      std::ofstream("/proc/sys/net/ipv4/conf/all/src_valid_mark") << "1\n";
      netlink_->addDefaultRoute(ifindex_, WireGuardDataPlane::kTable);
      netlink_->addRules(WireGuardDataPlane::kMark, WireGuardDataPlane::kTable,
                         WireGuardDataPlane::kRulePriority);
    });
    // The handshake wait runs outside the namespace; the UAPI socket is reached through its
    // filesystem path.
    awaitHandshake(name_, gateway.endpoint);
  }

  // To `next`, in place, until its handshake.
  void replace(const NetworkTestBed::Gateway& from, const NetworkTestBed::Gateway& next,
               const Bytes& privateKey) {
    tunnel::WireGuardUAPI uapi(socketOf(name_));
    // The fwmark is left unset, so the value from start() stays. Replacing peers swaps the old
    // gateway for `next`.
    uapi.set(
        tunnel::WireGuardSettings{privateKey, std::nullopt, std::nullopt, true, {peerFor(next)}});
    // The new address is added before the old one is removed, so the interface always has an
    // address. The timed replace includes this step.
    netlink_->addAddress(ifindex_, next.clientAddress);
    netlink_->deleteAddress(ifindex_, from.clientAddress);
    awaitHandshake(name_, next.endpoint);
  }

  // Safe to call twice: pid_ goes back to -1 and netlink_ is reset, so the destructor's call after
  // an explicit stop() does nothing.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (netlink_) netlink_->removeRules(WireGuardDataPlane::kRulePriority);
    netlink_.reset();
  }

 private:
  static tunnel::WireGuardPeer peerFor(const NetworkTestBed::Gateway& gateway) {
    tunnel::WireGuardPeer peer;
    peer.publicKey = gateway.keys.publicKey;
    peer.endpointAddress = gateway.endpoint;
    peer.endpointPort = gateway.port;
    peer.persistentKeepalive = 25;
    peer.allowedIPs = {"0.0.0.0/0"};
    return peer;
  }

  std::string ns_;
  std::string name_;
  pid_t pid_ = -1;
  std::unique_ptr<tunnel::RouteNetlink> netlink_;
  int ifindex_ = 0;
};

struct Round {
  double start = 0;
  double replace = 0;
  double megabytesPerSecond = 0;
  double exchangeMs = 0;
};

struct Figures {
  std::vector<double> values;
  double median() const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // With an even count the two middle values are averaged, so {4,1,3,2} gives 2.5; an empty set
    // gives 0.
    return n == 0 ? 0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  // min and max require at least one value.
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

// Throughput (MB/s) and the median time of a small exchange (ms) to `address` through the
// tunnel that is up.
std::pair<double, double> measureTraffic(const NetworkTestBed& bed, const std::string& address,
                                         std::uint16_t port) {
  const auto started = Clock::now();
  const long long got =
      testing::sendOverTCP(bed.clientNamespace(), address, port, kThroughputBytes, 60'000);
  const double ms = msBetween(started, Clock::now());
  if (got != static_cast<long long>(kThroughputBytes)) throw std::runtime_error("transfer failed");
  Figures exchanges;
  for (int i = 0; i < kExchanges; ++i) {
    const auto begun = Clock::now();
    if (testing::sendOverTCP(bed.clientNamespace(), address, port, 64) != 64) {
      throw std::runtime_error("small exchange failed");
    }
    exchanges.values.push_back(msBetween(begun, Clock::now()));
  }
  // Bytes divided by 1e3 and by milliseconds gives MB/s, so 50,000,000 bytes in 400 ms gives 125.
  // The latency figure is the median of the 20 exchanges of 64 bytes.
  return {kThroughputBytes / 1e3 / ms, exchanges.median()};
}

void printLine(const char* what, const Figures& service, const Figures& plain, const char* unit,
               int decimals) {
  Figures ratios;
  // Pairs round i of the service with round i of the plain run; both vectors hold one entry per
  // round.
  for (std::size_t i = 0; i < service.values.size(); ++i) {
    ratios.values.push_back(service.values[i] / plain.values[i]);
  }
  std::printf(
      "%-11s service %.*f %s (%.*f-%.*f), plain wireguard-go %.*f %s (%.*f-%.*f); "
      "ratio of medians %.2fx, per round %.2fx (%.2f-%.2f)\n",
      what, decimals, service.median(), unit, decimals, service.min(), decimals, service.max(),
      decimals, plain.median(), unit, decimals, plain.min(), decimals, plain.max(),
      service.median() / plain.median(), ratios.median(), ratios.min(), ratios.max());
}

int runBenchmark(int rounds) {
  NetworkTestBed bed;
  const auto clientKeys = testing::makeKeyPair();
  // Both gateways accept the same client key; traffic is measured after each replace, so the sink
  // runs at the second gateway.
  const auto& first = bed.addGateway(0, clientKeys.publicKey);
  const auto& second = bed.addGateway(1, clientKeys.publicKey);
  testing::NamespaceTCPServer sink(bed.serviceNamespace(), second.innerAddress, 9000);

  std::string pattern = (std::filesystem::temp_directory_path() / "vz-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `pattern` in place.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path folder = pattern;
  const auto wrapper = folder / "daemon.sh";
  // The wrapper runs the tunnel service inside the client namespace with the arguments it was
  // given; owner_all below makes it executable.
  std::ofstream(wrapper) << "#!/bin/sh\nexec " << kIp << " netns exec " << bed.clientNamespace()
                         << " " << VZ_TUNNEL_SERVICE_BINARY << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(folder / "run");
  testing::TunnelServiceProcess service(
      wrapper.string(), folder,
      {"--data-plane", "wireguard", "--interface", bed.clientInterface()});
  service.setLogFile(folder / "service.log");
  service.start();

  ServiceClient client(service.socket());
  const std::string configuration =
      client
          .call({{"method", "save"},
                 {"configuration", {{"localizedDescription", "bench"}, {"enabled", true}}}})
          .at("configuration")
          .at("id");
  // Subscribing makes the service send status events, which awaitStatus relies on.
  client.call({{"method", "subscribe"}});
  // The start payload and the replace message are encoded once and reused in every round.
  const std::string startData =
      base64(JSON::makeEncoder().encodeBytes(payloadFor(first, clientKeys.privateKey)));
  const ProviderMessage replaceMessage{"replace", std::nullopt,
                                       payloadFor(second, clientKeys.privateKey)};
  const std::string replaceData = base64(JSON::makeEncoder().encodeBytes(replaceMessage));

  PlainWireGuard plain(bed.clientNamespace(), bed.clientInterface());
  std::vector<Round> serviceRounds, plainRounds;
  Figures detection;

  auto runService = [&] {
    Round round;
    auto begun = Clock::now();
    client.call({{"method", "start"},
                 {"configuration", configuration},
                 {"options", {{"payload", startData}}}});
    // Status event 3 is what the code treats as connected. Detection is the wall time at that
    // point minus the interface's last handshake.
    const auto connected = client.awaitStatus(3);
    const auto connectedWall = std::chrono::system_clock::now();
    round.start = msBetween(begun, connected);
    detection.values.push_back(std::chrono::duration<double, std::milli>(
                                   connectedWall - lastHandshake(bed.clientInterface()))
                                   .count());
    begun = Clock::now();
    client.call({{"method", "message"}, {"configuration", configuration}, {"data", replaceData}});
    // Replace ends at the new gateway's handshake, not at a status event.
    round.replace = msBetween(begun, awaitHandshake(bed.clientInterface(), second.endpoint));
    std::tie(round.megabytesPerSecond, round.exchangeMs) =
        measureTraffic(bed, second.innerAddress, 9000);
    client.call({{"method", "stop"}, {"configuration", configuration}});
    // Waits for status 1 before the plain run takes the same interface name.
    client.awaitStatus(1);
    serviceRounds.push_back(round);
  };
  auto runPlain = [&] {
    Round round;
    auto begun = Clock::now();
    // The plain start time includes spawning wireguard-go and waiting for the first handshake.
    plain.start(first, clientKeys.privateKey);
    round.start = msBetween(begun, Clock::now());
    begun = Clock::now();
    plain.replace(first, second, clientKeys.privateKey);
    round.replace = msBetween(begun, Clock::now());
    std::tie(round.megabytesPerSecond, round.exchangeMs) =
        measureTraffic(bed, second.innerAddress, 9000);
    plain.stop();
    plainRounds.push_back(round);
  };

  std::printf("%d interleaved rounds; service and plain wireguard-go in the same namespaces\n",
              rounds);
  for (int i = 0; i < rounds; ++i) {
    // The order alternates each round, so neither side always runs first.
    if (i % 2 == 0) {
      runService();
      runPlain();
    } else {
      runPlain();
      runService();
    }
    const Round& s = serviceRounds.back();
    const Round& p = plainRounds.back();
    std::printf(
        "round %2d: start %6.1f / %6.1f ms, replace %6.1f / %6.1f ms, %6.0f / %6.0f MB/s, "
        "exchange %.2f / %.2f ms (service / plain)\n",
        i + 1, s.start, p.start, s.replace, p.replace, s.megabytesPerSecond, p.megabytesPerSecond,
        s.exchangeMs, p.exchangeMs);
  }

  // Pulls one field from every row through a pointer to member.
  auto column = [](const std::vector<Round>& rows, double Round::*field) {
    Figures figures;
    for (const Round& row : rows) figures.values.push_back(row.*field);
    return figures;
  };
  std::printf("\n");
  printLine("start", column(serviceRounds, &Round::start), column(plainRounds, &Round::start), "ms",
            1);
  printLine("replace", column(serviceRounds, &Round::replace), column(plainRounds, &Round::replace),
            "ms", 1);
  printLine("throughput", column(serviceRounds, &Round::megabytesPerSecond),
            column(plainRounds, &Round::megabytesPerSecond), "MB/s", 0);
  printLine("latency", column(serviceRounds, &Round::exchangeMs),
            column(plainRounds, &Round::exchangeMs), "ms", 2);
  std::printf("first handshake to the service's \"connected\": median %.1f ms (%.1f-%.1f)\n",
              detection.median(), detection.min(), detection.max());

  service.stop();
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace
}  // namespace vz

int main(int argc, char** argv) {
  const std::string reason = vz::testing::netnsSkipReason();
  if (!reason.empty()) {
    std::printf("wireguard_start_bench skipped: %s\n", reason.c_str());
    return 0;
  }
  if (::access(vz::kWireGuard, X_OK) != 0) {
    std::printf("wireguard_start_bench skipped: %s is not installed\n", vz::kWireGuard);
    return 0;
  }
  // atoi gives 0 for non-numeric text, and the clamp makes that, or any negative count, a single
  // round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  try {
    return vz::runBenchmark(rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "wireguard_start_bench: %s\n", error.what());
    return 1;
  }
}
