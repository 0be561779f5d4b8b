/*
 * Serves line-delimited JSON requests on a Unix-domain socket from one thread, and only that
 * thread touches client state. Other threads hand it work by appending Commands under mutex_ and
 * bumping the eventfd. Each turn of run applies those Commands, delivers buffered lines, closes
 * finished clients, then polls, accepts, writes and reads. A client goes unread while it has
 * maxRequestsInFlight requests outstanding or readPauseOutputBytes unsent. The constructor binds
 * and listens, start launches the thread, and stop, which the destructor also runs, joins it
 * before the descriptors are closed.
 */
#include "tools/tunnel-service/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <utility>

namespace vz::tunnel {

namespace {

std::runtime_error systemError(const std::string& what) {
  // Reads errno when called, so it must come before any other call that can change errno.
  return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un addressOf(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Leaves room for the terminating NUL, which memcpy copies along with the text.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path is empty or too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void prepareFolder(const std::filesystem::path& folder, std::optional<gid_t> group) {
  struct stat info {};
  // An existing folder is used as it is, mode unchanged, if it is a real folder (lstat does not
  // follow a symlink) owned by root or the effective user.
  if (lstat(folder.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
      throw std::runtime_error("socket folder is not a plain folder: " + folder.string());
    }
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
      throw std::runtime_error("socket folder belongs to another user: " + folder.string());
    }
    return;
  }
  if (errno != ENOENT) throw systemError("cannot inspect " + folder.string());
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) throw std::runtime_error("cannot create " + folder.parent_path().string());
  const mode_t mode = group ? 0750 : 0700;
  if (mkdir(folder.c_str(), mode) != 0) throw systemError("cannot create " + folder.string());
  // The mode is set again because mkdir's mode is reduced by the umask.
  if (chmod(folder.c_str(), mode) != 0) throw systemError("cannot set mode of " + folder.string());
  // uid -1 keeps the owner and changes only the group.
  if (group && chown(folder.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    throw systemError("cannot give " + folder.string() + " to the group");
  }
}

// A socket file left by an earlier run is removed; one that still answers is not ours to take.
void removeStaleSocket(const std::filesystem::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) {
    throw std::runtime_error("not a socket, left alone: " + path.string());
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) throw systemError("socket");
  const sockaddr_un address = addressOf(path);
  // A successful connect means a live listener owns the path, so the path is refused rather than
  // unlinked.
  const bool answered =
      connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(probe);
  if (answered) throw std::runtime_error("a tunnel service already listens on " + path.string());
  if (unlink(path.c_str()) != 0) throw systemError("cannot remove stale " + path.string());
}

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

struct SocketServer::Client {
  int fd = -1;
  uid_t uid = 0;
  bool privileged = false;  // root or the service's own user
  LineSplitter lines{kMaxRequestLineBytes};
  std::string out;
  // How much of out has been sent; writeTo drops the sent prefix.
  std::size_t written = 0;
  std::size_t inFlight = 0;  // requests handed on, not yet reported handled
  bool closing = false;      // close once `out` is written; read nothing more
  bool readEnded = false;    // the peer sends nothing more but may still read
  bool dead = false;         // close now

  std::size_t unsent() const { return out.size() - written; }
};

SocketServer::SocketServer(std::filesystem::path path, PeerPolicy policy, Handlers handlers,
                           Limits limits)
    : path_(std::move(path)), policy_(policy), handlers_(std::move(handlers)), limits_(limits) {
  // A bare file name means the current folder.
  prepareFolder(path_.parent_path().empty() ? "." : path_.parent_path(), policy_.group);
  removeStaleSocket(path_);
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0) throw systemError("socket");
  const sockaddr_un address = addressOf(path_);
  // The file is born without permissions for anyone else; they are widened below.
  const mode_t previous = umask(0177);
  const int bound = bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Restored at once, since the umask is process-wide.
  umask(previous);
  if (bound != 0) {
    // Built before close, which could change errno.
    const auto error = systemError("cannot bind " + path_.string());
    close(listenFd_);
    throw error;
  }
  if (policy_.group && (chown(path_.c_str(), static_cast<uid_t>(-1), *policy_.group) != 0 ||
                        chmod(path_.c_str(), 0660) != 0)) {
    const auto error = systemError("cannot give the socket to the group");
    close(listenFd_);
    unlink(path_.c_str());
    throw error;
  }
  if (listen(listenFd_, 64) != 0) {
    const auto error = systemError("listen");
    close(listenFd_);
    unlink(path_.c_str());
    throw error;
  }
  // Non-blocking, so wake never blocks; the read in run drains the counter to zero.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const auto error = systemError("eventfd");
    close(listenFd_);
    unlink(path_.c_str());
    throw error;
  }
}

SocketServer::SocketServer(std::filesystem::path path, PeerPolicy policy, Handlers handlers)
    : SocketServer(std::move(path), policy, std::move(handlers), Limits()) {}

SocketServer::~SocketServer() {
  // The thread is joined before its descriptors are closed and the socket file is removed.
  stop();
  close(listenFd_);
  close(wakeFd_);
  unlink(path_.c_str());
}

void SocketServer::start() {
  thread_ = std::thread([this] { run(); });
}

void SocketServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so post refuses commands from then on and run sees it at the top of its
    // next turn.
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void SocketServer::send(ClientId client, std::string line) {
  post({client, Command::Kind::line, std::move(line)});
}

void SocketServer::closeAfterSending(ClientId client) { post({client, Command::Kind::close, {}}); }

void SocketServer::requestHandled(ClientId client) { post({client, Command::Kind::handled, {}}); }

void SocketServer::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    // Commands posted after stop are dropped.
    if (stopping_) return;
    commands_.push_back(std::move(command));
  }
  wake();
}

void SocketServer::wake() {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which stays readable until run reads it; several wakes before
  // one read cost a single wakeup.
  [[maybe_unused]] const auto ignored = write(wakeFd_, &one, sizeof(one));
}

void SocketServer::queueLine(Client& client, std::string line) {
  if (client.dead) return;
  client.out.append(line);
  client.out.push_back('\n');
  // Going over maxQueuedOutputBytes marks the client dead, and it is closed at the next sweep
  // without the rest of its output.
  if (client.unsent() > limits_.maxQueuedOutputBytes) client.dead = true;
}

// A client is read from only while it has room for requests and takes its replies: what it
// sends beyond waits in its socket, not in the service.
bool SocketServer::wantsInput(const Client& client) const {
  return !client.dead && !client.closing && !client.readEnded &&
         client.inFlight < limits_.maxRequestsInFlight &&
         client.unsent() < limits_.readPauseOutputBytes;
}

// Hands on the complete lines read so far, as many as the client has room for.
void SocketServer::deliver(ClientId id, Client& client) {
  // The limits are checked again after every line, because handing on a request or queuing an
  // error can use up the room.
  while (!client.dead && !client.closing && client.inFlight < limits_.maxRequestsInFlight &&
         client.unsent() < limits_.readPauseOutputBytes) {
    std::optional<std::string> line;
    try {
      line = client.lines.next();
    } catch (const ProtocolError& error) {
      // Every splitter error is fatal: the reply is queued and the connection closes once it is
      // written.
      queueLine(client, encodeError(error.id(), error.code(), error.what()));
      client.closing = true;
      return;
    }
    if (!line) return;
    try {
      ServiceRequest request = decodeRequest(*line);
      if (handlers_.request) {
        // Counted only when a handler takes the request; requestHandled brings the count back
        // down.
        ++client.inFlight;
        handlers_.request(id, std::move(request));
      }
    } catch (const ProtocolError& error) {
      queueLine(client, encodeError(error.id(), error.code(), error.what()));
      if (error.fatal()) client.closing = true;
    }
  }
}

void SocketServer::accept(std::map<ClientId, Client>& clients, ClientId& nextId) {
  for (;;) {
    // Loops until accept4 fails, normally with EAGAIN once the non-blocking listener has no one
    // waiting.
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const auto peer = peerCredentials(fd);
    std::string refusal;
    if (!peer || !policy_.allows(*peer)) {
      refusal = encodeError(std::nullopt, ErrorCode::kPermissionDenied,
                            "this user may not use the tunnel service");
      std::cerr << "tunnel-service: refused a peer (uid "
                << (peer ? std::to_string(peer->uid) : std::string("unknown")) << ")\n";
    } else {
      const bool privileged = policy_.privileged(*peer);
      std::size_t sameKind = 0;
      std::size_t sameUser = 0;
      // Counts open connections of the same kind and of the same uid; the per-user cap applies
      // only to unprivileged peers. With maxClientsPerUser 4, an unprivileged user's fifth
      // connection gets busy even when maxClients leaves room.
      for (const auto& [id, c] : clients) {
        if (c.privileged == privileged) ++sameKind;
        if (c.uid == peer->uid) ++sameUser;
      }
      const bool full =
          privileged ? sameKind >= limits_.maxPrivilegedClients
                     : sameKind >= limits_.maxClients || sameUser >= limits_.maxClientsPerUser;
      if (full) refusal = encodeError(std::nullopt, ErrorCode::kBusy, "too many connections");
    }
    if (!refusal.empty()) {
      refusal.push_back('\n');
      // The refusal is sent without waiting, then the connection is closed; it never enters
      // clients.
      [[maybe_unused]] const auto ignored =
          ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    client.uid = peer->uid;
    client.privileged = policy_.privileged(*peer);
    const ClientId id = nextId++;
    clients.emplace(id, std::move(client));
    // opened runs on the server thread before the client's first read.
    if (handlers_.opened) handlers_.opened(id);
  }
}

void SocketServer::run() {
  std::map<ClientId, Client> clients;
  ClientId nextId = 1;
  std::vector<pollfd> fds;
  std::vector<ClientId> order;
  for (;;) {
    std::vector<Command> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // Swapping takes the whole batch, in posting order, under one lock.
      commands.swap(commands_);
    }
    for (auto& command : commands) {
      const auto it = clients.find(command.client);
      // Commands for clients already closed are ignored.
      if (it == clients.end()) continue;
      Client& c = it->second;
      switch (command.kind) {
        case Command::Kind::line:
          queueLine(c, std::move(command.line));
          break;
        case Command::Kind::close:
          c.closing = true;
          break;
        case Command::Kind::handled:
          if (c.inFlight > 0) --c.inFlight;
          break;
      }
    }

    for (auto it = clients.begin(); it != clients.end();) {
      Client& c = it->second;
      // Lines read earlier whose turn has come: room was made or output was taken.
      deliver(it->first, c);
      // Connections that are done: written out, or broken.
      if (c.dead || (c.closing && c.unsent() == 0)) {
        close(c.fd);
        const ClientId id = it->first;
        it = clients.erase(it);
        // closed runs after the erase, so a later send for that id is skipped as an unknown
        // client.
        if (handlers_.closed) handlers_.closed(id);
      } else {
        ++it;
      }
    }

    fds.clear();
    order.clear();
    // fds holds the eventfd at 0, the listener at 1 and client order[i] at i + 2.
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [id, c] : clients) {
      // A client is still polled with no events, so that hangups and errors are reported.
      short events = wantsInput(c) ? POLLIN : 0;
      if (c.unsent() > 0) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      order.push_back(id);
    }
    // No timeout: only a ready descriptor or a wake ends the wait.
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "tunnel-service: poll failed: " << std::strerror(errno) << "\n";
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter, so the next poll waits again.
      [[maybe_unused]] const auto ignored = read(wakeFd_, &count, sizeof(count));
    }
    if (fds[1].revents & POLLIN) accept(clients, nextId);
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Clients are found by id; those accepted this turn are not in order and are polled first on
      // the next turn.
      const auto it = clients.find(order[i]);
      if (it == clients.end()) continue;
      const short revents = fds[i + 2].revents;
      Client& c = it->second;
      if (revents & POLLOUT) writeTo(c);
      // A hangup or error while input is wanted becomes a read, which reports end of stream or the
      // error. Otherwise it kills the client, even with output unsent.
      if (wantsInput(c) && (revents & (POLLIN | POLLHUP | POLLERR))) {
        readFrom(c);
        // Deliver what was read before this client is looked at again.
        deliver(it->first, c);
        if (c.unsent() > 0) writeTo(c);
      } else if (revents & (POLLHUP | POLLERR)) {
        c.dead = true;
      }
    }
  }
  for (auto& [id, c] : clients) {
    close(c.fd);
    if (handlers_.closed) handlers_.closed(id);
  }
}

void SocketServer::readFrom(Client& client) {
  char buffer[kReadChunk];
  // One read of at most 64 KiB per readiness; the rest waits for the next poll.
  const ssize_t n = recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n > 0) {
    client.lines.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  } else if (n == 0) {
    // The peer sends nothing more; its answers are still written until it closes (POLLHUP).
    client.readEnded = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // EAGAIN, EWOULDBLOCK and EINTR are not failures; the next poll retries.
    client.dead = true;
  }
}

void SocketServer::writeTo(Client& client) {
  while (client.written < client.out.size()) {
    const ssize_t n = ::send(client.fd, client.out.data() + client.written,
                             client.out.size() - client.written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      client.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    client.dead = true;
    return;
  }
  // Sent bytes go as soon as they are half of the buffer, so a client that reads slowly but
  // never quite catches up does not keep everything it was ever sent.
  if (client.written == client.out.size()) {
    client.out.clear();
    client.written = 0;
  } else if (client.written > client.out.size() / 2) {
    client.out.erase(0, client.written);
    client.written = 0;
  }
}

}  // namespace vz::tunnel
