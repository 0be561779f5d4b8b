/*
 * Waits on the loopback addresses for the browser's sign-in redirect and hands it to the current
 * AuthorizationFlow. start tries to bind an IPv4 and an IPv6 socket on one port and runs
 * Server::run on its own thread, which polls the listeners, an eventfd and every open connection.
 * Each connection reads at most one request head, gets one reply built by Server::answer, writes
 * it and is closed. The flow is handed over through setCurrentFlow under the server's mutex. stop
 * and cancel set a flag, signal the eventfd and join the thread, and cancel also fails a waiting
 * flow.
 */
#include "app/auth/loopback_redirect_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <string_view>
#include <vector>

#include "app/auth/authorization_flow.h"
#include "core/url.h"

namespace vz {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCompletePage =
    "<html><body>Authorization complete.<br> Return to the app.</body></html>";
constexpr std::string_view kNotRedirectPage =
    "<html><body><p>This request is not a valid redirect of the sign-in.</p></body></html>";
constexpr std::string_view kNoFlowPage =
    "<html><body><p>No authorization flow is set, so the redirect cannot be processed."
    "</p></body></html>";
constexpr std::string_view kBadRequestPage =
    "<html><body><p>The request could not be read.</p></body></html>";

// Every reply states its length and "Connection: close", since each connection carries one answer
// and is then shut down for writing.
std::string response(int status, std::string_view reason, std::string_view page) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + std::string(page);
}

// Leaves fd at -1, the mark for closed, so a later call on the same field (the destructor after
// stopListening) closes nothing twice.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Returns a listening socket on the loopback address of `family`, or -1 after closing it on any
// failure. IPV6_V6ONLY keeps the IPv6 socket off IPv4, so both families can bind the same port.
int bindLoopback(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The target of a request line "METHOD target HTTP/1.x"; none when the line is not one.
std::optional<std::string_view> requestTarget(std::string_view head) {
  // Only the first line counts. For "GET /cb?code=x HTTP/1.1" the spaces sit at 3 and 14, giving
  // the target "/cb?code=x". A line with one space, or without "HTTP/1." after its last space, is
  // refused.
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace ||
      line.substr(lastSpace + 1).rfind("HTTP/1.", 0) != 0) {
    return std::nullopt;
  }
  return line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
}

// The value of the one Host header, without surrounding blanks; none when there is no Host
// header or more than one.
std::optional<std::string_view> hostHeader(std::string_view head) {
  std::optional<std::string_view> found;
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const auto end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    start = end;
    const auto colon = line.find(':');
    // The colon must follow exactly four letters that match "host" in any case, so "Host : x" is
    // not taken as a Host header.
    if (colon != 4 || !std::equal(line.begin(), line.begin() + 4, "host", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      continue;
    }
    if (found) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    found = first == std::string_view::npos ? std::string_view()
                                            : value.substr(first, last - first + 1);
  }
  return found;
}

// The socket's own address as a URL authority: "127.0.0.1:43821" or "[::1]:43821".
std::string localAuthority(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return "";
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return "";
    // Appended piece by piece: g++ 12 at -O3 mistakes `"[" + std::string&&` for an overflow.
    std::string authority = "[";
    authority += text;
    authority += "]:";
    authority += std::to_string(ntohs(in6.sin6_port));
    return authority;
  }
  return "";
}

// One accepted client. Bytes are read until the head ends, and then the answer is written.
// `deadline` is fixed at accept and bounds the whole exchange, not idle time.
struct Connection {
  int fd = -1;
  std::string local;  // the address the request came in on, as a URL authority
  std::string in;
  std::string out;
  std::size_t written = 0;
  bool answered = false;
  Clock::time_point deadline;
};

}  // namespace

// State shared by the listener thread and the caller's thread. `flow` and `stopRequested` are
// touched only under `mutex`. `wake` is an eventfd the caller writes to so that a blocked poll
// returns.
struct LoopbackRedirectListener::Server {
  int listen4 = -1;
  int listen6 = -1;
  int wake = -1;
  std::mutex mutex;
  std::shared_ptr<AuthorizationFlow> flow;
  bool stopRequested = false;

  ~Server() {
    closeFd(listen4);
    closeFd(listen6);
    closeFd(wake);
  }

  std::shared_ptr<AuthorizationFlow> currentFlow() {
    std::lock_guard lock(mutex);
    return flow;
  }

  bool stopping() {
    std::lock_guard lock(mutex);
    return stopRequested;
  }

  void stopListening() {
    closeFd(listen4);
    closeFd(listen6);
  }

  // The answer to one complete request head that arrived on the local address `local`
  // ("127.0.0.1:43821", "[::1]:43821"); stops listening once the redirect is taken.
  std::string answer(std::string_view head, const std::string& local) {
    // Reads the flow once, so the whole answer uses one flow even if setCurrentFlow replaces it
    // meanwhile.
    const auto current = currentFlow();
    const std::optional<std::string_view> target = requestTarget(head);
    if (!target) return unreadable(current != nullptr);
    if (!current) return response(400, "Bad Request", kNoFlowPage);
    // The redirect is read against where the request came in and what the browser says it
    // asked for: both must be the redirect address itself, port included.
    const std::optional<std::string_view> host = hostHeader(head);
    if (!host || *host != local || target->empty() || target->front() != '/') {
      return response(404, "Not Found", kNotRedirectPage);
    }
    const std::optional<URL> url =
        URL::parse("http://" + std::string(*host) + std::string(*target));
    if (url && current->resumeWithRedirect(*url)) {
      // Only the listeners close here. Open connections still get their answers, and run returns
      // once no connection is left.
      stopListening();
      return response(200, "OK", kCompletePage);
    }
    return response(404, "Not Found", kNotRedirectPage);
  }

  // A request that cannot be read is another request than the redirect while a flow waits.
  static std::string unreadable(bool flowCurrent) {
    return flowCurrent ? response(404, "Not Found", kNotRedirectPage)
                       : response(400, "Bad Request", kBadRequestPage);
  }

  void accept(int listenFd, std::list<Connection>& connections) {
    // Accepts until accept4 fails, which for a non-blocking listener means no client is pending.
    // Clients beyond kMaxConnections are accepted and closed at once.
    while (listenFd >= 0) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      if (connections.size() >= static_cast<std::size_t>(kMaxConnections)) {
        ::close(fd);
        continue;
      }
      connections.push_back(
          {fd, localAuthority(fd), {}, {}, 0, false, Clock::now() + kRequestTimeout});
    }
  }

  // Reads what arrived; false when the connection is done with (closed by the peer or failed).
  bool read(Connection& c) {
    // Reads until recv would block or an answer is set, and nothing is read after that. The answer
    // comes only once "\r\n\r\n" has arrived, and answer sees the head without it. A head still
    // open past kMaxRequestBytes gets the unreadable reply.
    char buffer[2048];
    while (!c.answered) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.in.append(buffer, static_cast<std::size_t>(n));
      const auto end = c.in.find("\r\n\r\n");
      if (end != std::string::npos) {
        c.out = answer(std::string_view(c.in).substr(0, end), c.local);
        c.answered = true;
      } else if (c.in.size() > kMaxRequestBytes) {
        c.out = unreadable(currentFlow() != nullptr);
        c.answered = true;
      }
    }
    return true;
  }

  // Writes what is left of the answer; false once it is all out or the peer is gone.
  bool write(Connection& c) {
    // Partial sends advance `written`, and a full socket buffer keeps the connection for the next
    // POLLOUT. MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
    while (c.written < c.out.size()) {
      const ssize_t n =
          ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.written += static_cast<std::size_t>(n);
    }
    ::shutdown(c.fd, SHUT_WR);
    return false;
  }

  void run() {
    std::list<Connection> connections;
    // Runs until stop is requested, or until both listeners are closed and every connection has
    // finished.
    while (!stopping() && (listen4 >= 0 || listen6 >= 0 || !connections.empty())) {
      std::vector<pollfd> fds;
      fds.push_back({wake, POLLIN, 0});
      if (listen4 >= 0) fds.push_back({listen4, POLLIN, 0});
      if (listen6 >= 0) fds.push_back({listen6, POLLIN, 0});
      // Waits no longer than the nearest deadline, or without limit (-1) when there is no
      // connection: deadlines 250 ms and 1.2 s away give 250 ms. Rounding up makes a deadline 0.3
      // ms away wait 1 ms rather than 0.
      auto timeout = std::chrono::milliseconds(-1);
      const auto now = Clock::now();
      for (const Connection& c : connections) {
        fds.push_back({c.fd, static_cast<short>(c.answered ? POLLOUT : POLLIN), 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(c.deadline - now, Clock::duration::zero()));
        if (timeout.count() < 0 || left < timeout) timeout = left;
      }
      // A poll failure other than an interrupt ends the loop, and the open connections are closed
      // after it.
      if (::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) < 0 && errno != EINTR) {
        break;
      }
      if (stopping()) break;
      accept(listen4, connections);
      accept(listen6, connections);
      const auto after = Clock::now();
      for (auto it = connections.begin(); it != connections.end();) {
        // Every connection is tried, not only those poll flagged. read and write are non-blocking,
        // so an idle one just returns true. In order: an expired connection is closed unread, a
        // failed read closes it, and an answered one closes once write has sent everything.
        const bool keep = after < it->deadline && read(*it) && (!it->answered || write(*it));
        if (keep) {
          ++it;
        } else {
          ::close(it->fd);
          it = connections.erase(it);
        }
      }
    }
    for (Connection& c : connections) ::close(c.fd);
  }
};

LoopbackRedirectListener::LoopbackRedirectListener() = default;

// Cancelling joins the thread before `server_` is destroyed, and fails any flow still set.
LoopbackRedirectListener::~LoopbackRedirectListener() { cancel(); }

std::optional<LoopbackRedirectListener::Address> LoopbackRedirectListener::start(int port) {
  std::lock_guard lock(mutex_);
  // Start works once, and never after cancel. It fails when neither family binds or the eventfd
  // cannot be made; the unique_ptr then closes whatever was opened. The host returned is the IPv4
  // one when that bound.
  if (server_ || cancelled_) return std::nullopt;
  auto server = std::make_unique<Server>();
  server->listen4 = bindLoopback(AF_INET, port);
  server->listen6 = bindLoopback(AF_INET6, port);
  if (server->listen4 < 0 && server->listen6 < 0) return std::nullopt;
  server->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (server->wake < 0) return std::nullopt;
  Address address{server->listen4 >= 0 ? "127.0.0.1" : "::1", port};
  server_ = std::move(server);
  // The thread holds a raw pointer, and server_ lives until the destructor, which joins the thread
  // first through cancel.
  thread_ = std::thread([server = server_.get()] { server->run(); });
  return address;
}

void LoopbackRedirectListener::setCurrentFlow(std::shared_ptr<AuthorizationFlow> flow) {
  std::lock_guard lock(mutex_);
  if (!server_) return;
  std::lock_guard serverLock(server_->mutex);
  server_->flow = std::move(flow);
}

// A second call finds the thread no longer joinable and skips the join.
void LoopbackRedirectListener::stop() {
  if (!server_) return;
  {
    std::lock_guard serverLock(server_->mutex);
    server_->stopRequested = true;
  }
  // Writing 1 to the eventfd makes a blocked poll return, and run then sees the flag and leaves.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(server_->wake, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  server_->stopListening();
}

void LoopbackRedirectListener::cancel() {
  std::shared_ptr<AuthorizationFlow> flow;
  {
    std::lock_guard lock(mutex_);
    // Runs once. The flow is taken out under both locks but failed only after they are released,
    // so fail and any completion it runs execute with no listener lock held.
    if (cancelled_) return;
    cancelled_ = true;
    stop();
    if (server_) {
      std::lock_guard serverLock(server_->mutex);
      flow = std::move(server_->flow);
    }
  }
  if (flow) {
    flow->fail(std::make_exception_ptr(
        OAuthError(OAuthError::Kind::listenerCancelled, "the redirect listener was cancelled")));
  }
}

}  // namespace vz
