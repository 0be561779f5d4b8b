// vudedarezor-tunnel-service: the VPN service daemon, and a small client of it.
//   vudedarezor-tunnel-service [--socket PATH] [--state-dir DIR] [--group NAME]
//       [--data-plane simulated|wireguard] [--interface NAME] [--control-port P]
//       [--control-ca FILE]
//   vudedarezor-tunnel-service --status [--socket PATH]
//   vudedarezor-tunnel-service --fault NAME [--fault-delay MS] [--socket PATH]
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "core/async/event_loop.h"
#include "core/json.h"
#include "tools/tunnel-service/configuration_store.h"
#include "tools/tunnel-service/idle_connections.h"
#include "tools/tunnel-service/service_lock.h"
#include "tools/tunnel-service/simulated_data_plane.h"
#include "tools/tunnel-service/socket_server.h"
#include "tools/tunnel-service/tunnel_service.h"
#ifdef VZ_HAVE_WIREGUARD
#include "tools/tunnel-service/wireguard/wireguard_data_plane.h"
#endif

namespace {

using namespace vz;
using namespace vz::tunnel;

// Prints the usage text and returns exit status 2, which main returns directly for each argument
// it rejects.
int usage() {
  std::cerr
      << "usage: vudedarezor-tunnel-service [--socket PATH] [--state-dir DIR] [--group NAME]\n"
         "           [--data-plane simulated|wireguard] [--interface NAME] [--control-port P]\n"
         "           [--control-ca FILE]\n"
         "       vudedarezor-tunnel-service --status [--socket PATH]\n"
         "       vudedarezor-tunnel-service --fault none|never-connect|fail-start|drop|"
         "no-health|unavailable\n"
         "           [--fault-delay MS] [--socket PATH]\n";
  return 2;
}

// An unset variable and one set to the empty string both read as absent, so callers fall through
// to their next default.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The service's own socket: a system service's when run as root, else the user's.
std::optional<std::filesystem::path> defaultSocket() {
  // The environment variable wins. Otherwise root gets the system path, and a non-root user
  // without XDG_RUNTIME_DIR gets no path, which main reports as an error.
  if (auto path = environment("VUDEDAREZOR_TUNNEL_SOCKET")) return *path;
  if (geteuid() == 0) return std::filesystem::path("/run/vudedarezor/tunnel.sock");
  if (auto runtime = environment("XDG_RUNTIME_DIR")) {
    return std::filesystem::path(*runtime) / "vudedarezor" / "tunnel.sock";
  }
  return std::nullopt;
}

// The socket a client talks to: the user's own service when one listens, else the system's.
std::filesystem::path clientSocket() {
  if (auto path = environment("VUDEDAREZOR_TUNNEL_SOCKET")) return *path;
  // Only a non-root caller looks for its own service, and only uses that socket when the path
  // exists. In every other case the system socket is returned, even when nothing listens there;
  // LineClient's connect then fails.
  if (geteuid() != 0) {
    if (auto runtime = environment("XDG_RUNTIME_DIR")) {
      auto own = std::filesystem::path(*runtime) / "vudedarezor" / "tunnel.sock";
      std::error_code error;
      if (std::filesystem::exists(own, error)) return own;
    }
  }
  return "/run/vudedarezor/tunnel.sock";
}

// Root keeps its state in the system folder. Other users use XDG_STATE_HOME, then
// HOME/.local/state, and get no default without either.
std::optional<std::filesystem::path> defaultStateFolder() {
  if (geteuid() == 0) return std::filesystem::path("/var/lib/vudedarezor");
  if (auto state = environment("XDG_STATE_HOME")) {
    return std::filesystem::path(*state) / "vudedarezor";
  }
  if (auto home = environment("HOME")) {
    return std::filesystem::path(*home) / ".local" / "state" / "vudedarezor";
  }
  return std::nullopt;
}

// end must reach the string's end, so "12x" fails, and ERANGE or a value above max also fails. A
// leading '-' is rejected because strtoul would otherwise accept it and wrap the value. Example:
// "65536" with max 65535 returns false and leaves out untouched.
bool parseNumber(const std::string& text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > max) return false;
  out = value;
  return true;
}

// One request and its reply over a fresh connection; for the command-line client.
class LineClient {
 public:
  // Connects a stream Unix socket to path. A failed socket, a failed connect, or a path that does
  // not fit sun_path together with its terminating null throws runtime_error.
  explicit LineClient(const std::filesystem::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (fd_ < 0 || text.size() >= sizeof(address.sun_path)) {
      throw std::runtime_error("cannot reach the tunnel service at " + text);
    }
    // The terminating null is copied as well; the size check above leaves room for it.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("cannot reach the tunnel service at " + text + ": " +
                               std::strerror(errno));
    }
  }
  ~LineClient() { close(fd_); }

  // Stamps the request with the next id, starting at 1, and sends it as one newline-ended JSON
  // line. It then reads lines: event lines are skipped, an ok reply is returned, and any other
  // reply throws with its error and message. Replies are not matched against the id; the first
  // line that is not an event is taken as the answer.
  JSON::Value call(JSON::Value request) {
    request["id"] = ++nextId_;
    const std::string line = JSON::Encoder::dump(request) + "\n";
    // A failed send is not the end: a refusal may already wait to be read.
    [[maybe_unused]] const auto sent = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        JSON::Value reply = JSON::Decoder::parse(buffer_.substr(0, newline));
        // Bytes after the newline stay buffered for the next line or the next call.
        buffer_.erase(0, newline + 1);
        if (reply.contains("event")) continue;
        if (reply.value("ok", false)) return reply;
        throw std::runtime_error("the tunnel service refused: " + reply.value("error", "?") + " (" +
                                 reply.value("message", "") + ")");
      }
      pollfd pfd{fd_, POLLIN, 0};
      // Waits at most ten seconds for each chunk; a timeout or a poll error throws.
      if (poll(&pfd, 1, 10'000) <= 0) throw std::runtime_error("the tunnel service is silent");
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      // A recv of 0 means the service closed the connection; a negative result is an error, and
      // both throw.
      if (n <= 0) throw std::runtime_error("the tunnel service closed the connection");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::uint64_t nextId_ = 0;
  std::string buffer_;
};

// Maps the numeric status to a name. The six names cover 0 to 5, and anything else reads as
// unknown, including the -1 that printStatus uses when the reply has no status.
const char* statusName(int status) {
  static const char* const kNames[] = {"invalid",   "disconnected", "connecting",
                                       "connected", "reasserting",  "disconnecting"};
  return status >= 0 && status <= 5 ? kNames[status] : "unknown";
}

// Asks providerStatus and then serviceStatus over one connection and prints both. Any failure,
// from connecting to a refusal, prints one line to stderr and returns 1.
int printStatus(const std::filesystem::path& socket) {
  try {
    LineClient client(socket);
    const JSON::Value provider = client.call({{"method", "providerStatus"}});
    const JSON::Value service = client.call({{"method", "serviceStatus"}});
    const int status = service.value("status", -1);
    std::cout << "socket: " << socket.string() << "\n"
              << "data plane: " << provider.value("dataPlane", "?")
              << (provider.value("ready", false) ? " (ready)" : " (unavailable)") << "\n"
              << "tunnel: " << statusName(status) << " (" << status << ")\n"
              << "blocked: " << (service.value("blocked", false) ? "yes" : "no") << "\n"
              << "saved configurations: " << service.value("configurations", 0) << "\n";
    // fault and lastError are printed only when the reply carries them.
    if (service.contains("fault"))
      std::cout << "fault: " << service["fault"].get<std::string>() << "\n";
    if (service.contains("lastError")) {
      std::cout << "last error: " << service["lastError"].get<std::string>() << "\n";
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "vudedarezor-tunnel-service: " << error.what() << "\n";
    return 1;
  }
}

// The fault name is not checked here; the service decides whether it knows it, and a refusal
// becomes exit status 1.
int setFault(const std::filesystem::path& socket, const std::string& fault, unsigned long delayMs) {
  try {
    LineClient client(socket);
    client.call({{"method", "setFault"}, {"fault", fault}, {"delayMilliseconds", delayMs}});
    std::cout << "fault set: " << fault << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "vudedarezor-tunnel-service: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> socket;
  std::optional<std::filesystem::path> stateFolder;
  std::optional<std::string> groupName;
  // WireGuard is the default. In a build without VZ_HAVE_WIREGUARD, the service still runs, with a
  // plane that reports itself unavailable.
  std::string dataPlane = "wireguard";
  std::string interfaceName = "vzwg0";
  ControlTransport::Options control;
  bool statusOnly = false;
  std::optional<std::string> fault;
  unsigned long faultDelay = 0;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last fails hasValue and falls to the final else,
    // which prints usage.
    const bool hasValue = i + 1 < argc;
    unsigned long number = 0;
    if (arg == "--socket" && hasValue) {
      socket = argv[++i];
    } else if (arg == "--state-dir" && hasValue) {
      stateFolder = argv[++i];
    } else if (arg == "--group" && hasValue) {
      groupName = argv[++i];
    } else if (arg == "--data-plane" && hasValue) {
      dataPlane = argv[++i];
      if (dataPlane != "simulated" && dataPlane != "wireguard") return usage();
    } else if (arg == "--interface" && hasValue) {
      interfaceName = argv[++i];
      // The name must have 1 to 15 characters drawn from lowercase letters, digits, '-' and '_'. A
      // Linux interface name holds at most 15 bytes plus its null.
      if (interfaceName.empty() || interfaceName.size() > 15 ||
          interfaceName.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") !=
              std::string::npos) {
        return usage();
      }
    } else if (arg == "--control-port" && hasValue) {
      // Port 0 is refused. parseNumber bounds the value by 65535 before it is narrowed to 16 bits.
      if (!parseNumber(argv[++i], 65535, number) || number == 0) return usage();
      control.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--control-ca" && hasValue) {
      // The whole file is read into text. A file that cannot be opened leaves the stream failed
      // and ends the program with status 1.
      std::ifstream file(argv[++i]);
      std::stringstream text;
      text << file.rdbuf();
      if (!file) {
        std::cerr << "vudedarezor-tunnel-service: cannot read " << argv[i] << "\n";
        return 1;
      }
      control.extraTrustAnchorsPEM = text.str();
    } else if (arg == "--status") {
      statusOnly = true;
    } else if (arg == "--fault" && hasValue) {
      fault = argv[++i];
    } else if (arg == "--fault-delay" && hasValue) {
      // The delay is in milliseconds and at most one hour.
      if (!parseNumber(argv[++i], 3'600'000, faultDelay)) return usage();
    } else {
      return usage();
    }
  }
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process, in the client modes as well as in the service.
  std::signal(SIGPIPE, SIG_IGN);
  // --status wins over --fault. Both client modes use --socket or the socket that clientSocket
  // picks, never defaultSocket.
  if (statusOnly) return printStatus(socket.value_or(clientSocket()));
  if (fault) return setFault(socket.value_or(clientSocket()), *fault, faultDelay);

  if (!socket) socket = defaultSocket();
  if (!stateFolder) stateFolder = defaultStateFolder();
  if (!socket || !stateFolder) {
    std::cerr << "vudedarezor-tunnel-service: set XDG_RUNTIME_DIR and HOME, or pass --socket "
                 "and --state-dir\n";
    return 2;
  }
  // Root and the service's own user are always allowed; --group adds the members of that group.
  PeerPolicy policy{geteuid(), std::nullopt};
  if (groupName) {
    group entry{};
    group* found = nullptr;
    // A lookup error and a missing group both end with status 1.
    std::string buffer(16384, '\0');
    if (getgrnam_r(groupName->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found) {
      std::cerr << "vudedarezor-tunnel-service: no group named " << *groupName << "\n";
      return 1;
    }
    policy.group = found->gr_gid;
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait; blocking them first keeps every
  // other thread from receiving them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads created later inherit this mask, so it must be set before the event loop, the server
  // or the data plane starts any thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Nothing is changed before the service owns its state folder (and, below, its network).
    const ServiceLock stateLock(*stateFolder, "tunnel-service.lock",
                                "the state folder " + stateFolder->string());
    // With the WireGuard data plane, also the network it changes: the interface, whose name must
    // be unique on the machine, and the namespace's policy rules and kill-switch table. Their
    // locks live in wireguard-go's socket folder, which all network namespaces share.
    std::optional<ServiceLock> interfaceLock;
    std::optional<ServiceLock> namespaceLock;
    std::optional<std::string> unavailable;  // why the WireGuard data plane cannot run here
#ifdef VZ_HAVE_WIREGUARD
    if (dataPlane == "wireguard") {
      try {
        // Both network locks are taken before any data plane exists. A second service on the same
        // interface or in the same namespace therefore stops here without touching routes or
        // firewall tables.
        const std::filesystem::path folder = WireGuardDataPlane::Options().socketFolder;
        interfaceLock.emplace(folder, ServiceLock::interfaceFileName(interfaceName),
                              "the interface " + interfaceName);
        namespaceLock.emplace(folder, ServiceLock::networkNamespaceFileName(),
                              "the network namespace's tunnel routing rules and kill switch");
      } catch (const std::system_error& error) {
        // wireguard-go's socket folder is closed to this user, so no tunnel could run: the
        // service runs with the plane unavailable, as it did before for such a user, and leaves
        // the network alone.
        if (error.code() != std::errc::permission_denied &&
            error.code() != std::errc::operation_not_permitted) {
          // Any error other than a refused permission ends the service through the outer catch.
          throw;
        }
        unavailable = std::string("the WireGuard data plane needs root: ") + error.what();
        std::cerr << "tunnel-service: " << *unavailable << "\n";
      }
    }
#else
    unavailable = "the WireGuard data plane is not part of this build";
#endif
    EventLoop loop;
    // The store is read only after the state lock is held, so no other service rewrites the file
    // in the meantime.
    ConfigurationStore store(*stateFolder);
    std::unique_ptr<DataPlane> plane;
    // A pointer to the simulated plane that TunnelService receives; it does not own the plane,
    // which plane owns after the move.
    SimulatedDataPlane* simulated = nullptr;
    if (dataPlane == "simulated") {
      auto owned = std::make_unique<SimulatedDataPlane>();
      simulated = owned.get();
      plane = std::move(owned);
    } else if (unavailable) {
      // The plane is built with the reason why tunnels cannot run here, so the service keeps
      // answering queries about it.
      plane = std::make_unique<UnavailableDataPlane>(*unavailable);
    } else {
#ifdef VZ_HAVE_WIREGUARD
      WireGuardDataPlane::Options options;
      options.interfaceName = interfaceName;
      options.controlPort = control.port;
      options.stateFile = (*stateFolder / "wireguard-tunnel.json").string();
      plane = std::make_unique<WireGuardDataPlane>(options);
#endif
    }
    // The send lambda and the idle close callback capture this pointer by reference and read it
    // only when called, so neither may be called before listener is assigned below.
    SocketServer* server = nullptr;
    auto send = [&server](TunnelService::ClientId client, std::string line) {
      server->send(client, std::move(line));
    };
    TunnelService service(loop, store, std::move(plane), simulated, dataPlane, control, send);
    IdleConnections idle(
        loop, IdleConnections::kDefaultLimit,
        [&server](IdleConnections::ClientId client) { server->closeAfterSending(client); });
    // Set on SIGTERM: requests still queued then are turned away, so the shutdown does not wait
    // behind them.
    std::atomic<bool> stopping = false;
    SocketServer::Handlers handlers;
    // Each server callback only posts a job to the loop, so IdleConnections and TunnelService are
    // touched only from the loop's thread.
    handlers.opened = [&loop, &idle](SocketServer::ClientId client) {
      loop.post([&idle, client] { idle.opened(client); });
    };
    handlers.request = [&](SocketServer::ClientId client, ServiceRequest request) {
      // requestHandled is reported to the server after the job runs, both for requests the service
      // handled and for requests refused while stopping.
      loop.post([&, client, request = std::move(request)] {
        if (stopping) {
          server->send(client,
                       encodeError(request.id, ErrorCode::kBusy, "the service is stopping"));
        } else {
          // A subscribe request takes the client out of idle tracking before the service handles
          // it.
          idle.requested(client, request.method == "subscribe");
          service.handle(client, request);
        }
        server->requestHandled(client);
      });
    };
    handlers.closed = [&loop, &service, &idle](SocketServer::ClientId client) {
      loop.post([&service, &idle, client] {
        idle.closed(client);
        service.clientClosed(client);
      });
    };
    // Declared after service and idle, so it is destroyed before them while its handlers still
    // refer to them.
    SocketServer listener(*socket, policy, std::move(handlers));
    server = &listener;
    listener.start();
    std::cout << "tunnel-service listening on " << socket->string() << " (data plane " << dataPlane
              << ", state " << stateFolder->string() << ")\n"
              << std::flush;

    // Waits on the blocked signal set. The first SIGINT or SIGTERM sets stopping at once, so
    // requests that run after that are refused, and then asks the loop to shut the service down.
    std::thread signalWaiter([&] {
      int received = 0;
      sigwait(&signals, &received);
      stopping = true;
      loop.post([&] {
        std::cout << "tunnel-service: stopping\n" << std::flush;
        // The loop stops when shutDown calls back or ten seconds later, whichever comes first.
        service.shutDown([&loop] { loop.stop(); });
        // A data plane that does not come down in time does not keep the service up.
        loop.postAt(loop.uptime() + std::chrono::seconds(10), [&loop] { loop.stop(); });
      });
    });
    // Once run returns, the listener stops taking connections and the signal thread is joined.
    loop.run();
    listener.stop();
    signalWaiter.join();
  } catch (const std::exception& error) {
    std::cerr << "vudedarezor-tunnel-service: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
