#include "tests/e2e/network_test_bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/json.h"
#include "tests/support/tunnel_service_process.h"
#include "tools/tunnel-service/service_lock.h"
#include "tools/tunnel-service/wireguard/wireguard_uapi.h"

extern char** environ;

namespace vz::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
// Namespace names are this prefix, the pid and one letter (c, s or r); removeOrphans parses names
// of exactly that shape.
constexpr const char* kPrefix = "vze";  // namespaces: vze<pid>c, vze<pid>s

constexpr const char* kWireGuardFolder = "/var/run/wireguard/";  // shared by all namespaces

// The UAPI socket path that addGateway polls and teardown unlinks, e.g. "vzg4321a" gives
// /var/run/wireguard/vzg4321a.sock.
std::string socketOf(const std::string& interfaceName) {
  return kWireGuardFolder + interfaceName + ".sock";
}

// A tunnel service's lock file there.
std::string lockFileOf(const std::string& name) { return kWireGuardFolder + name; }

// Stops every process in a namespace: it sends SIGTERM, checks with kill(pid, 0) every 100 ms for
// up to 30 rounds (3 s), then sends SIGKILL to the whole list. Empty output gives an empty list,
// so it returns on the first check.
void killNamespaceProcesses(const std::string& ns) {
  const auto pids = runCommand({kIp, "netns", "pids", ns});
  std::vector<pid_t> list;
  std::size_t at = 0;
  while (at < pids.output.size()) {
    const auto end = pids.output.find('\n', at);
    const std::string line = pids.output.substr(at, end - at);
    // `ip netns pids` prints one pid per line; a non-numeric line makes std::stol throw out of
    // here.
    if (!line.empty()) list.push_back(static_cast<pid_t>(std::stol(line)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (pid_t pid : list) ::kill(pid, SIGTERM);
  for (int i = 0; i < 30; ++i) {
    bool alive = false;
    for (pid_t pid : list) alive = alive || ::kill(pid, 0) == 0;
    if (!alive) return;
    std::this_thread::sleep_for(100ms);
  }
  for (pid_t pid : list) ::kill(pid, SIGKILL);
}

// Namespaces of test processes that are gone (a crash skips the destructor).
void removeOrphans() {
  // Lines may carry text after the name, such as an id, so only the part before the first space is
  // used.
  const auto list = runCommand({kIp, "netns", "list"});
  std::size_t at = 0;
  while (at < list.output.size()) {
    auto end = list.output.find('\n', at);
    if (end == std::string::npos) end = list.output.size();
    const std::string line = list.output.substr(at, end - at);
    at = end + 1;
    const std::string name = line.substr(0, line.find(' '));
    // At least five characters are needed: the three-letter prefix, one digit and the trailing
    // role letter.
    if (name.rfind(kPrefix, 0) != 0 || name.size() < 5) continue;
    // Strips the prefix and the role letter, e.g. "vze4321c" gives "4321".
    const std::string digits = name.substr(3, name.size() - 4);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(digits));
    // Only ESRCH marks the owner as gone; a live owner, or a kill failure for any other reason
    // such as EPERM, leaves the namespace alone.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    killNamespaceProcesses(name);
    runCommand({kIp, "netns", "del", name});
  }
}

}  // namespace

// An empty result means the test may run; anything else is the reason to skip it.
std::string netnsSkipReason() {
  if (::geteuid() != 0) return "the real tunnel needs root (network namespaces, TUN, nftables)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
  return "";
}

// setns changes only the calling thread's namespace, so fn runs on a fresh thread and the caller
// keeps its own. Sockets made inside stay in that namespace after the thread ends. An exception
// from fn is carried back and rethrown in the caller.
void inNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot enter namespace " + ns);
      }
      ::close(fd);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// Generates an X25519 pair and copies out both raw 32-byte keys.
KeyPair makeKeyPair() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
    throw std::runtime_error("X25519 key generation failed");
  }
  KeyPair pair{Bytes(32), Bytes(32)};
  std::size_t length = 32;
  EVP_PKEY_get_raw_private_key(key, pair.privateKey.data(), &length);
  // The first call writes the actual length back, so the buffer size is set again before the
  // second call.
  length = 32;
  EVP_PKEY_get_raw_public_key(key, pair.publicKey.data(), &length);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return pair;
}

// Throws with the full command line and its output on a nonzero exit; otherwise returns the
// output.
std::string mustRun(const std::vector<std::string>& argv) {
  const auto result = runCommand(argv);
  if (result.exitCode != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("failed: " + line + "-> " + result.output);
  }
  return result.output;
}

Connection NetworkTestBed::connectionThrough(const Gateway& gateway, const std::string& id) {
  using namespace std::chrono_literals;
  Configuration configuration{gateway.endpoint,
                              gateway.port,
                              JSON::encodeBase64(gateway.keys.publicKey),
                              {gateway.clientAddress},
                              {gateway.innerAddress},
                              {"0.0.0.0/0"},
                              1420,
                              25,
                              1};
  // The connection expires one hour after creation.
  return Connection{
      id,           "device-1",   "eu", "READY", std::chrono::system_clock::now() + 1h,
      std::nullopt, configuration};
}

// With pid 4321 the namespaces are vze4321c and vze4321s, and the veth ends are vzv4321c and
// vzv4321s. Leftovers of crashed runs are removed first.
NetworkTestBed::NetworkTestBed() : id_(std::to_string(::getpid())) {
  removeOrphans();
  client_ = kPrefix + id_ + "c";
  service_ = kPrefix + id_ + "s";
  const std::string vc = "vzv" + id_ + "c", vs = "vzv" + id_ + "s";
  try {
    mustRun({kIp, "netns", "add", client_});
    mustRun({kIp, "netns", "add", service_});
    mustRun({kIp, "link", "add", vc, "netns", client_, "type", "veth", "peer", "name", vs, "netns",
             service_});
    // route_localnet lets 127/8 addresses travel over the veth rather than being dropped as
    // martians off loopback.
    for (const auto& [ns, dev] : {std::pair{client_, vc}, std::pair{service_, vs}}) {
      mustRun({kIp, "-n", ns, "link", "set", "lo", "up"});
      // lo keeps only 127.0.0.1/32, so the rest of 127/8 is not all local.
      mustRun({kIp, "-n", ns, "addr", "del", "127.0.0.1/8", "dev", "lo"});
      mustRun({kIp, "-n", ns, "addr", "add", "127.0.0.1/32", "dev", "lo"});
      mustRun({kIp, "netns", "exec", ns, "/usr/sbin/sysctl", "-qw",
               "net.ipv4.conf.all.route_localnet=1", "net.ipv4.conf.default.route_localnet=1",
               "net.ipv4.conf." + dev + ".route_localnet=1"});
      mustRun({kIp, "-n", ns, "link", "set", dev, "up"});
    }
    // On the link, the client is .2 and the service is .1.
    mustRun({kIp, "-n", client_, "addr", "add", "127.77.0.2/24", "dev", vc});
    mustRun({kIp, "-n", service_, "addr", "add", "127.77.0.1/24", "dev", vs});
    // These match addGateway's endpoints for index 0 and index 1.
    for (const char* a : {"127.78.0.1/32", "127.78.0.2/32"}) {
      mustRun({kIp, "-n", service_, "addr", "add", a, "dev", "lo"});
    }
    // The client's "internet": 127.x gets host scope, so the source must be named.
    mustRun({kIp, "-n", client_, "route", "add", "default", "via", "127.77.0.1", "dev", vc, "src",
             "127.77.0.2"});
  } catch (...) {
    // A partial setup is torn down before the error propagates.
    removeAll();
    throw;
  }
}

NetworkTestBed::~NetworkTestBed() { removeAll(); }

// Swallows std::exception so the destructor and the constructor's failure path never throw.
void NetworkTestBed::removeAll() noexcept {
  try {
    removeAllOrThrow();
  } catch (const std::exception&) {
  }
}

void NetworkTestBed::removeAllOrThrow() {
  for (auto& gateway : gateways_) {
    // Each gateway gets SIGTERM and up to 30 reaping polls 100 ms apart; a process still running
    // then is killed and waited for, and its pid is set to -1.
    if (gateway->pid > 0) {
      ::kill(gateway->pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 30 && ::waitpid(gateway->pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      if (::waitpid(gateway->pid, &status, WNOHANG) == 0) {
        ::kill(gateway->pid, SIGKILL);
        ::waitpid(gateway->pid, &status, 0);
      }
      gateway->pid = -1;
    }
    ::unlink(socketOf(gateway->interfaceName).c_str());
  }
  gateways_.clear();
  // The tunnel service's lock files for the client's interface and namespace, named while the
  // namespace is there and removed once no process of it holds them.
  std::vector<std::string> locks = {
      lockFileOf(tunnel::ServiceLock::interfaceFileName(clientInterface()))};
  // The namespace lock name is derived from the namespace path, so it is built only while that
  // path exists.
  if (!client_.empty() && std::filesystem::exists("/run/netns/" + client_)) {
    locks.push_back(
        lockFileOf(tunnel::ServiceLock::networkNamespaceFileName("/run/netns/" + client_)));
  }
  // Processes go before the namespace is deleted; routed_ stays empty unless addRoutedNamespace
  // was called.
  for (const std::string& ns : {client_, service_, routed_}) {
    if (ns.empty()) continue;
    killNamespaceProcesses(ns);
    runCommand({kIp, "netns", "del", ns});
  }
  for (const std::string& lock : locks) ::unlink(lock.c_str());
  ::unlink(socketOf(clientInterface()).c_str());
}

NetworkTestBed::Gateway& NetworkTestBed::addGateway(int index, const Bytes& clientPublicKey) {
  auto gateway = std::make_unique<Gateway>();
  gateway->interfaceName = "vzg" + id_ + (index == 0 ? "a" : "b");
  gateway->endpoint = "127.78.0." + std::to_string(index + 1);
  gateway->port = static_cast<std::uint16_t>(51820 + index);
  const std::string net = "10.20" + std::to_string(index + 1) + ".0.";
  gateway->innerAddress = net + "1";
  gateway->clientAddress = net + "2/32";
  gateway->keys = makeKeyPair();

  // Running through `ip netns exec` puts wireguard-go in the service namespace, and -f keeps it in
  // the foreground as the spawned child.
  std::vector<std::string> args = {
      kIp, "netns", "exec", service_, "/usr/bin/wireguard-go", "-f", gateway->interfaceName};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets only this environment, not the test's own.
  std::vector<std::string> env = {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error",
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdout is sent to /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawn(&gateway->pid, kIp, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start the gateway's wireguard-go");
  // The reference is taken before the move; the unique_ptr keeps the Gateway at a stable address
  // as gateways_ grows. Storing it now means teardown still kills the process if the steps below
  // throw.
  Gateway& result = *gateway;
  gateways_.push_back(std::move(gateway));

  const std::string socket = socketOf(result.interfaceName);
  tunnel::WireGuardUAPI uapi(socket);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Retries a UAPI get every 10 ms until wireguard-go answers on its socket; after 5 s the last
  // error is rethrown.
  for (;;) {
    try {
      uapi.get();
      break;
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The client's key is the only peer, and it is allowed only its /32 address.
  tunnel::WireGuardPeer peer;
  peer.publicKey = clientPublicKey;
  peer.allowedIPs = {result.clientAddress};
  uapi.set(
      tunnel::WireGuardSettings{result.keys.privateKey, result.port, std::nullopt, true, {peer}});
  mustRun({kIp, "-n", service_, "addr", "add", result.innerAddress + "/24", "dev",
           result.interfaceName});
  mustRun({kIp, "-n", service_, "link", "set", result.interfaceName, "up"});
  return result;
}

// Returns the gateway's cumulative received and transmitted byte counts, read over UAPI.
std::pair<std::uint64_t, std::uint64_t> NetworkTestBed::gatewayCounters(const Gateway& gateway) {
  tunnel::WireGuardUAPI uapi(socketOf(gateway.interfaceName));
  const auto state = uapi.get();
  return {state.rxBytes, state.txBytes};
}

void NetworkTestBed::forwardToServiceLoopback(std::uint16_t port) {
  const std::string p = std::to_string(port);
  const std::string rules =
      "table ip vzforward {\n"
      "  chain prerouting {\n"
      "    type nat hook prerouting priority dstnat;\n"
      "    ip daddr 127.77.0.1 tcp dport " +
      p + " dnat to 127.0.0.1:" + p + "\n  }\n}\n";
  // The rules file name carries the pid, and the file is removed before the exit code is checked.
  const auto file = std::filesystem::temp_directory_path() / ("vzforward-" + id_ + ".nft");
  std::ofstream(file) << rules;
  const auto result = runCommand({kIp, "netns", "exec", service_, kNft, "-f", file.string()});
  std::filesystem::remove(file);
  if (result.exitCode != 0) throw std::runtime_error("nft forward failed: " + result.output);
}

// Idempotent: a second call returns the existing name.
const std::string& NetworkTestBed::addRoutedNamespace() {
  if (!routed_.empty()) return routed_;
  routed_ = kPrefix + id_ + "r";
  const std::string near = routedLink(), far = "vzv" + id_ + "q";
  mustRun({kIp, "netns", "add", routed_});
  mustRun({kIp, "link", "add", near, "netns", client_, "type", "veth", "peer", "name", far, "netns",
           routed_});
  mustRun({kIp, "-n", routed_, "link", "set", "lo", "up"});
  mustRun({kIp, "-n", routed_, "addr", "add", "10.199.0.2/24", "dev", far});
  mustRun({kIp, "-n", routed_, "link", "set", far, "up"});
  mustRun({kIp, "-n", routed_, "route", "add", "default", "via", "10.199.0.1"});
  mustRun({kIp, "-n", client_, "addr", "add", "10.199.0.1/24", "dev", near});
  mustRun({kIp, "-n", client_, "link", "set", near, "up"});
  mustRun({kIp, "netns", "exec", client_, "/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});
  // The kernel does not forward into 127/8; a local subnet of the usual kind does.
  mustRun({kIp, "-n", client_, "addr", "add", "10.198.0.2/24", "dev", "vzv" + id_ + "c"});
  mustRun({kIp, "-n", service_, "addr", "add", "10.198.0.1/24", "dev", "vzv" + id_ + "s"});
  mustRun({kIp, "-n", service_, "route", "add", "10.199.0.0/24", "via", "10.198.0.2"});
  return routed_;
}

// Concatenates six listings of the client namespace: addresses, all route tables, rules, nftables,
// links and src_valid_mark. Any failing command throws through mustRun.
std::string NetworkTestBed::clientNetworkState() {
  // Interfaces and addresses in brief: the full listing names the veth peer's namespace, a lookup
  // across every namespace that fails now and then while another test removes one of its own.
  std::string state;
  state += mustRun({kIp, "-n", client_, "-br", "-4", "addr"});
  state += mustRun({kIp, "-n", client_, "-4", "route", "show", "table", "all"});
  state += mustRun({kIp, "-n", client_, "-4", "rule"});
  state += mustRun({kIp, "netns", "exec", client_, kNft, "list", "ruleset"});
  state += mustRun({kIp, "-n", client_, "-br", "link"});
  state += mustRun(
      {kIp, "netns", "exec", client_, "/usr/sbin/sysctl", "net.ipv4.conf.all.src_valid_mark"});
  return state;
}

// The wake pipe lets the destructor interrupt both blocking polls. The byte total sits in a
// shared_ptr that the thread captures by copy.
NamespaceTCPServer::NamespaceTCPServer(const std::string& ns, const std::string& address,
                                       std::uint16_t port)
    : received_(std::make_shared<std::uint64_t>(0)) {
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The listening socket is created inside the namespace and stays there after inNamespace's
  // thread exits.
  inNamespace(ns, [&] {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listenFd_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    }
  });
  // Serves one connection at a time: it reads until EOF, an error, 10 s without data or a wake-up,
  // then adds the count and replies with it in decimal. E.g. 100000 bytes followed by a write
  // shutdown gets the reply "100000".
  thread_ = std::thread([this, received = received_] {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      // A poll error or any event on the wake pipe ends the thread.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::uint64_t count = 0;
      std::vector<char> buffer(1 << 16);
      for (;;) {
        pollfd in[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // A 10-second idle gap ends the connection, but its bytes are still counted and answered.
        if (::poll(in, 2, 10'000) <= 0 || in[1].revents) break;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        count += static_cast<std::uint64_t>(n);
      }
      // Atomic because bytesReceived reads the total from another thread.
      __atomic_add_fetch(received.get(), count, __ATOMIC_SEQ_CST);
      const std::string reply = std::to_string(count);
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
}

NamespaceTCPServer::~NamespaceTCPServer() {
  (void)!::write(wakeFds_[1], "x", 1);
  // Joined before the descriptors are closed, so the thread never polls a closed fd.
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

// Covers finished connections only; bytes of a connection still being read are added when it ends.
std::uint64_t NamespaceTCPServer::bytesReceived() const {
  return __atomic_load_n(received_.get(), __ATOMIC_SEQ_CST);
}

// Sends count five-byte "probe" datagrams from inside the namespace; send errors are ignored and
// no reply is awaited.
void sendUDP(const std::string& ns, const std::string& address, std::uint16_t port, int count) {
  inNamespace(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    for (int i = 0; i < count; ++i) {
      (void)!::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
  });
}

// Sends bytes of 'x' in chunks of at most 64 KiB, half-closes, reads the reply to EOF and parses
// it as an integer. Every wait shares one deadline limitMs from the start, and -1 means failure,
// timeout or an empty reply.
long long sendOverTCP(const std::string& ns, const std::string& address, std::uint16_t port,
                      std::size_t bytes, int limitMs) {
  long long answer = -1;
  inNamespace(ns, [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    // Milliseconds left, clamped at 0, so a poll after the deadline times out at once and fails
    // the call.
    auto left = [&] {
      return static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
                 .count()));
    };
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t sent = 0;
    std::string reply;
    // A non-blocking connect normally reports EINPROGRESS; completion is confirmed by POLLOUT and
    // then SO_ERROR.
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS;
    pollfd pfd{fd, POLLOUT, 0};
    ok = ok && ::poll(&pfd, 1, left()) == 1;
    int error = 0;
    socklen_t length = sizeof error;
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    while (ok && sent < bytes) {
      pfd = {fd, POLLOUT, 0};
      if (::poll(&pfd, 1, left()) != 1) {
        ok = false;
        break;
      }
      const ssize_t n =
          ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      // EAGAIN just waits on the next poll; other errors stop the send.
      if (n < 0 && errno != EAGAIN) ok = false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // The write shutdown gives the server EOF, which makes it send its count.
    if (ok) ::shutdown(fd, SHUT_WR);
    while (ok) {
      pfd = {fd, POLLIN, 0};
      if (::poll(&pfd, 1, left()) != 1) {
        ok = false;
        break;
      }
      char buffer[64];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN) ok = false;
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A non-numeric reply makes std::stoll throw, and the exception reaches the caller through
    // inNamespace.
    if (ok && !reply.empty()) answer = std::stoll(reply);
  });
  return answer;
}

}  // namespace vz::testing
