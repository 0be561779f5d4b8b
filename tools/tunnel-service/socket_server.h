// The tunnel service's listening socket and its I/O thread: admits peers by their kernel
// credentials, splits what they send into request lines and queues what the service answers.
// The thread only moves bytes; requests are handed on and never answered here, except for
// refusals and lines that cannot be requests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/tunnel-service/peer_policy.h"
#include "tools/tunnel-service/service_protocol.h"

namespace vz::tunnel {

class SocketServer {
 public:
  using ClientId = std::uint64_t;

  struct Handlers {
    /// A request of an admitted client; called on the I/O thread and must not block.
    std::function<void(ClientId, ServiceRequest)> request;
    /// The client is gone: no more requests come from it and sends to it are dropped.
    std::function<void(ClientId)> closed;
  };

  struct Limits {
    std::size_t maxClients = 64;
    /// A client that lets more than this pile up unread is disconnected.
    std::size_t maxQueuedOutputBytes = 64 * 1024 * 1024;
  };

  /// Binds the socket at `path` (mode 0600, or 0660 owned by `group`) and listens. A missing
  /// folder is created 0700 (0750 owned by `group`); an existing one is used as it is unless it
  /// is a symbolic link or belongs to another user, which throws. A stale socket file is
  /// replaced; one where a service still answers throws. Throws `std::runtime_error`.
  SocketServer(std::filesystem::path path, PeerPolicy policy, Handlers handlers, Limits limits);
  SocketServer(std::filesystem::path path, PeerPolicy policy, Handlers handlers);
  /// Stops the thread, closes every connection and removes the socket file.
  ~SocketServer();

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void start();
  void stop();

  /// Queues `line` (a newline is added) for the client; dropped when it is gone. Any thread.
  void send(ClientId client, std::string line);
  /// Closes the connection once everything queued before has been written. Any thread.
  void closeAfterSending(ClientId client);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Client;
  struct Command {
    ClientId client;
    std::string line;
    bool close = false;
  };

  void run();
  void wake();
  void acceptClients();
  void readFrom(Client& client);
  void writeTo(Client& client);
  void queueLine(Client& client, std::string line);

  std::filesystem::path path_;
  PeerPolicy policy_;
  Handlers handlers_;
  Limits limits_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;

  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
};

}  // namespace vz::tunnel
