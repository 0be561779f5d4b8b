// The tunnel service's listening socket and its I/O thread: admits peers by their kernel
// credentials, splits what they send into request lines and queues what the service answers.
// The thread only moves bytes; requests are handed on and never answered here, except for
// refusals and lines that cannot be requests. A client is read only as fast as the service
// handles its requests and the client takes its replies, so its backlog stays in its socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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
    /// A client was admitted; called on the I/O thread and must not block.
    std::function<void(ClientId)> opened;
    /// A request of an admitted client; called on the I/O thread and must not block. The
    /// client's requests are read on only while fewer than `Limits::maxRequestsInFlight` of
    /// them wait for `requestHandled`.
    std::function<void(ClientId, ServiceRequest)> request;
    /// The client is gone: no more requests come from it and sends to it are dropped.
    std::function<void(ClientId)> closed;
  };

  struct Limits {
    /// Connections of other users (the group's members) at once, and of any one of them.
    std::size_t maxClients = 64;
    std::size_t maxClientsPerUser = 8;
    /// Connections of root and the service's own user, counted apart from the members', so
    /// that members cannot crowd them out.
    std::size_t maxPrivilegedClients = 32;
    /// Requests of one client handed on and not yet handled; its further lines wait unread.
    std::size_t maxRequestsInFlight = 8;
    /// A client with this much output unsent is not read from until it takes some.
    std::size_t readPauseOutputBytes = 1024 * 1024;
    /// A client that lets more than this pile up unread is disconnected.
    std::size_t maxQueuedOutputBytes = 16 * 1024 * 1024;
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
  /// One request of the client has been handled (its reply queued, or its work handed on to
  /// something with bounds of its own): the next may be read. Any thread.
  void requestHandled(ClientId client);

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Client;
  struct Command {
    enum class Kind { line, close, handled };
    ClientId client;
    Kind kind;
    std::string line;
  };

  void run();
  void wake();
  void post(Command command);
  void accept(std::map<ClientId, Client>& clients, ClientId& nextId);
  bool wantsInput(const Client& client) const;
  void deliver(ClientId id, Client& client);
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
