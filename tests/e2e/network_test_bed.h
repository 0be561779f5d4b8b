// A client and a "service" network namespace joined by a veth pair addressed in the loopback
// range (127.77.0.2 client, 127.77.0.1 service, route_localnet on), with WireGuard gateways in
// the service namespace. Everything made here carries the creating process's id in its name and
// is removed by the destructor (processes by PID first, then the namespaces); a later bed also
// removes what a crashed test process left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "core/types.h"

namespace vz::testing {

/// Why the real tunnel cannot be tested here (not root, no /dev/net/tun); empty when it can.
std::string netnsSkipReason();

/// Runs `fn` on a thread of its own inside network namespace `ns` and waits for it.
void inNamespace(const std::string& ns, const std::function<void()>& fn);

/// X25519 key pair as raw 32-byte keys.
struct KeyPair {
  Bytes privateKey;
  Bytes publicKey;
};
KeyPair makeKeyPair();

/// Runs a command; throws std::runtime_error with its output when it fails.
std::string mustRun(const std::vector<std::string>& argv);

class NetworkTestBed {
 public:
  struct Gateway {
    std::string interfaceName;
    std::string endpoint;  ///< underlay address (on the service namespace's lo)
    std::uint16_t port = 0;
    std::string innerAddress;   ///< the gateway's tunnel address, e.g. 10.201.0.1
    std::string clientAddress;  ///< the address the client gets, e.g. 10.201.0.2/32
    KeyPair keys;
    pid_t pid = -1;
  };

  /// A READY connection `id` through `gateway`, leased for an hour, as the service would hand
  /// it out: the gateway's endpoint and key, the client's address, everything routed through it.
  static Connection connectionThrough(const Gateway& gateway, const std::string& id);

  NetworkTestBed();
  ~NetworkTestBed();
  NetworkTestBed(const NetworkTestBed&) = delete;
  NetworkTestBed& operator=(const NetworkTestBed&) = delete;

  const std::string& clientNamespace() const { return client_; }
  const std::string& serviceNamespace() const { return service_; }
  /// A name for the client's tunnel interface, unique on the machine.
  std::string clientInterface() const { return "vzt" + id_; }
  const std::string& id() const { return id_; }

  /// Starts wireguard-go in the service namespace as gateway `index` (0 or 1): endpoint
  /// 127.78.0.(index+1):(51820+index), inner network 10.20(index+1).0.0/24, with one peer
  /// `clientPublicKey`.
  Gateway& addGateway(int index, const Bytes& clientPublicKey);
  /// The gateway's received and sent byte counters for its peer.
  std::pair<std::uint64_t, std::uint64_t> gatewayCounters(const Gateway& gateway);

  /// Sends the service namespace's `127.77.0.1:port` on to its own 127.0.0.1:port (where an
  /// in-process server bound by a thread in that namespace listens).
  void forwardToServiceLoopback(std::uint16_t port);

  /// A third namespace routed through the client one, as a container or VM would be: veth
  /// 10.199.0.2/24 there, 10.199.0.1/24 (`routedLink()`) in the client namespace, which forwards.
  /// The client's underlay gets a local subnet as well, 10.198.0.2/24 with the service namespace
  /// at 10.198.0.1, which routes 10.199.0.0/24 back. Returns the namespace's name.
  const std::string& addRoutedNamespace();
  std::string routedLink() const { return "vzv" + id_ + "r"; }

  /// A snapshot of the client namespace's addresses, routes, rules, nftables ruleset and
  /// src_valid_mark.
  std::string clientNetworkState();

 private:
  void removeAll() noexcept;
  void removeAllOrThrow();

  std::string id_;
  std::string client_;
  std::string service_;
  std::string routed_;
  std::vector<std::unique_ptr<Gateway>> gateways_;
};

/// A TCP server on a thread inside a namespace: each connection is read to its end, the byte
/// count is answered as text, and the connection closed.
class NamespaceTCPServer {
 public:
  NamespaceTCPServer(const std::string& ns, const std::string& address, std::uint16_t port);
  ~NamespaceTCPServer();
  std::uint64_t bytesReceived() const;

 private:
  std::thread thread_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::shared_ptr<std::uint64_t> received_;
};

/// Sends `count` UDP datagrams from namespace `ns` to address:port; errors are ignored.
void sendUDP(const std::string& ns, const std::string& address, std::uint16_t port, int count);

/// Connects from namespace `ns` to address:port (3 s limit), sends `bytes` bytes and returns the
/// server's count, or -1 when anything failed or took longer than `limitMs`.
long long sendOverTCP(const std::string& ns, const std::string& address, std::uint16_t port,
                      std::size_t bytes, int limitMs = 3000);

}  // namespace vz::testing
