/*
 * Runs one Unix-socket connection to the tunnel service on a dedicated thread. call() and
 * abandon() append to queued_ under mutex_ and signal an eventfd; run() drains that queue in
 * order, connecting lazily in start(), then polls the wake fd and the socket, flushes out_ and
 * passes received bytes to receive(), which splits them into lines for handleLine(). Replies are
 * matched to pending_ by id, and status events go to the listener. dropConnection() is the one
 * teardown path: it resets the buffers and fails every pending handler with a single error.
 */
#include "app/system/linux/tunnel_service_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace vz {

namespace {

constexpr char kUnreachable[] = "unreachable";
constexpr char kConnectionLost[] = "connectionLost";
constexpr char kPermissionDenied[] = "permissionDenied";
constexpr char kMalformedReply[] = "malformedReply";

// Treats an empty variable like an unset one, so a variable set to nothing falls through to the
// next choice.
const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::string defaultTunnelServiceSocketPath() {
  if (const char* path = environment("VUDEDAREZOR_TUNNEL_SOCKET")) return path;
  constexpr char kSystemSocket[] = "/run/vudedarezor/tunnel.sock";
  // Root always uses the system socket and never looks at XDG_RUNTIME_DIR.
  if (geteuid() == 0) return kSystemSocket;
  if (const char* runtime = environment("XDG_RUNTIME_DIR")) {
    const auto own = std::filesystem::path(runtime) / "vudedarezor" / "tunnel.sock";
    std::error_code error;
    // A filesystem error counts as absent and falls back to the system socket.
    if (std::filesystem::exists(own, error)) return own.string();
  }
  return kSystemSocket;
}

TunnelServiceClient::TunnelServiceClient(std::string socketPath, StatusListener listener)
    : socketPath_(std::move(socketPath)), listener_(std::move(listener)) {
  // Non-blocking: wake() never blocks, and a single read in run() clears any number of wakes.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

TunnelServiceClient::~TunnelServiceClient() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so run() sees it on its next pass; wake() then breaks the blocking poll.
    stopping_ = true;
  }
  wake();
  thread_.join();
  const TunnelServiceError lost(kConnectionLost, "the tunnel service client was closed");
  // After join the I/O thread is gone, so queued_ and pending_ are read without the lock and their
  // handlers run on the destroying thread; queued Abandon entries need no answer.
  for (auto& item : queued_) {
    if (auto* call = std::get_if<Call>(&item)) call->handler(lost);
  }
  for (auto& [id, handler] : pending_) handler(lost);
  if (fd_ >= 0) close(fd_);
  close(wakeFd_);
}

TunnelServiceClient::RequestId TunnelServiceClient::call(std::string method, JSON::Value params,
                                                         ReplyHandler handler) {
  // nextId_ is atomic, so ids taken on different threads are unique without the mutex; the
  // subscribe requests draw from the same counter.
  const RequestId id = ++nextId_;
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(Call{id, std::move(method), std::move(params), std::move(handler)});
  }
  wake();
  return id;
}

void TunnelServiceClient::abandon(RequestId id, TunnelServiceError error) {
  {
    std::lock_guard lock(mutex_);
    queued_.emplace_back(Abandon{id, std::move(error)});
  }
  wake();
}

void TunnelServiceClient::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto ignored = write(wakeFd_, &one, sizeof(one));
}

bool TunnelServiceClient::connectSocket() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so a path exactly sizeof(sun_path)
  // bytes long is rejected.
  if (socketPath_.empty() || socketPath_.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A Unix socket connects at once or not at all; EAGAIN (a full backlog) counts as not.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    close(fd);
    // Only access errors are remembered, so start() can report permissionDenied instead of
    // unreachable.
    if (error == EACCES || error == EPERM) {
      refusal_ = TunnelServiceError(kPermissionDenied,
                                    "this user may not open the tunnel service's socket");
    }
    return false;
  }
  // A new connection starts with empty buffers and no refusal carried over from the last one.
  fd_ = fd;
  in_.clear();
  out_.clear();
  refusal_.reset();
  if (listener_) {
    // Subscribing first: the statuses come before any reply of this connection.
    send({++nextId_, "subscribe", JSON::Value::object(), [this](Outcome outcome) {
            const auto* reply = std::get_if<JSON::Value>(&outcome);
            if (!reply) return;
            // complete is true: the subscribe reply's map replaces every known status, and entries
            // whose value is not an integer are skipped.
            StatusUpdate update{true, {}};
            const auto it = reply->find("statuses");
            if (it != reply->end() && it->is_object()) {
              for (const auto& [id, status] : it->items()) {
                if (status.is_number_integer()) update.statuses[id] = status.get<int>();
              }
            }
            listener_(std::move(update));
          }});
  }
  return true;
}

void TunnelServiceClient::send(Call call) {
  // Non-object params become an empty object; id and method then overwrite any keys of the same
  // name.
  JSON::Value request = call.params.is_object() ? std::move(call.params) : JSON::Value::object();
  const RequestId id = call.id;
  request["id"] = id;
  request["method"] = std::move(call.method);
  std::string line;
  try {
    line = JSON::Encoder::dump(request);
  } catch (const std::exception& error) {
    // An encoding failure answers only this call; nothing is written or registered in pending_.
    call.handler(TunnelServiceError("invalidArgument", error.what()));
    return;
  }
  out_.append(line);
  out_.push_back('\n');
  // Registered only once the line is in out_, so every pending entry has a request written or
  // waiting to be written.
  pending_.emplace(id, std::move(call.handler));
}

void TunnelServiceClient::start(Call call) {
  if (fd_ < 0 && !connectSocket()) {
    // A refusal recorded by connectSocket takes precedence over the generic unreachable, and is
    // cleared so the next attempt starts fresh.
    const TunnelServiceError error =
        refusal_ ? *refusal_
                 : TunnelServiceError(kUnreachable,
                                      "the tunnel service is not running at " + socketPath_);
    refusal_.reset();
    call.handler(error);
    return;
  }
  send(std::move(call));
}

void TunnelServiceClient::run() {
  for (;;) {
    std::vector<std::variant<Call, Abandon>> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // The whole queue is taken while the lock is held only briefly; handlers then run outside
      // the lock and may call call() again without deadlock.
      work.swap(queued_);
    }
    // In order: a request made after a give-up goes out on the new connection.
    for (auto& item : work) {
      if (auto* call = std::get_if<Call>(&item)) {
        start(std::move(*call));
      } else if (auto& abandon = std::get<Abandon>(item);
                 fd_ >= 0 && pending_.contains(abandon.id)) {
        // The service did not answer; it has not said that a tunnel went down, so its last
        // statuses stand until the new connection brings fresh ones.
        dropConnection(abandon.error, false);
        // Statuses come only as pushes: watch them again at once on a new connection, or a
        // tunnel that is up would read as unknown until some later request.
        if (listener_ && !connectSocket()) refusal_.reset();
      }
    }

    // Without a connection nfds is 1, so only the wake fd is watched; POLLOUT is requested only
    // while out_ holds bytes, so an idle connection does not spin.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, 0, 0}};
    if (fd_ >= 0) fds[1].events = static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT));
    if (poll(fds, fd_ >= 0 ? 2 : 1, -1) < 0) {
      // Nothing may be left waiting for a thread that no longer listens.
      if (errno != EINTR && fd_ >= 0) {
        dropConnection(TunnelServiceError(kConnectionLost, "polling the connection failed"));
      }
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter to zero, so the next poll blocks until another wake.
      [[maybe_unused]] const auto ignored = read(wakeFd_, &count, sizeof(count));
    }
    if (fd_ < 0) continue;
    if (fds[1].revents & POLLOUT) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        // After a partial send the rest stays at the front of out_ for the next POLLOUT.
        out_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // Replies already sent to us are still read below.
        out_.clear();
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) receive();
  }
}

void TunnelServiceClient::receive() {
  char buffer[64 * 1024];
  // At most 64 KiB per pass; anything left in the socket makes poll return again.
  const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // n == 0 is end of stream; a refusal the service announced before closing becomes the error
  // every pending request gets.
  if (n <= 0) {
    dropConnection(
        refusal_ ? *refusal_
                 : TunnelServiceError(kConnectionLost, "the tunnel service closed the connection"));
    return;
  }
  in_.append(buffer, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = in_.find('\n', start);
    if (newline == std::string::npos) break;
    handleLine(in_.substr(start, newline - start));
    // handleLine may have dropped the connection, which also cleared in_, so no further lines are
    // read.
    if (fd_ < 0) return;
    start = newline + 1;
  }
  // Only complete lines are consumed; for example, after "{...}\n{" the trailing "{" waits for the
  // next recv.
  in_.erase(0, start);
  // The bound applies to the unfinished tail, so an oversized line ends the connection before it
  // is fully received.
  if (in_.size() > kMaxReplyLineBytes) {
    dropConnection(TunnelServiceError(kMalformedReply, "the tunnel service sent too long a line"));
  }
}

void TunnelServiceClient::handleLine(const std::string& line) {
  JSON::Value message;
  try {
    // A parse error is swallowed here and reported through the is_object check below, so
    // unparsable and non-object lines share one path.
    message = JSON::Decoder::parse(line);
  } catch (const std::exception&) {
  }
  if (!message.is_object()) {
    dropConnection(TunnelServiceError(kMalformedReply, "the tunnel service sent no JSON object"));
    return;
  }
  // Any message with an event key is a push, never a reply; events that are not well-formed status
  // events are dropped silently.
  if (const auto event = message.find("event"); event != message.end()) {
    const auto id = message.find("configuration");
    const auto status = message.find("status");
    if (listener_ && *event == "status" && id != message.end() && id->is_string() &&
        status != message.end() && status->is_number_integer()) {
      listener_(StatusUpdate{false, {{id->get<std::string>(), status->get<int>()}}});
    }
    return;
  }
  const bool ok = message.value("ok", false);
  const auto id = message.find("id");
  // Missing or non-string error and message fields get defaults: {"id":3,"ok":false} fails request
  // 3 with malformedReply.
  const std::string code = message.contains("error") && message["error"].is_string()
                               ? message["error"].get<std::string>()
                               : std::string(kMalformedReply);
  const std::string text = message.contains("message") && message["message"].is_string()
                               ? message["message"].get<std::string>()
                               : std::string("the tunnel service refused the request");
  if (id == message.end() || !id->is_number_unsigned()) {
    // An answer to no request: the service refuses the whole connection and closes it.
    if (!ok) refusal_ = TunnelServiceError(code, text);
    return;
  }
  const auto it = pending_.find(id->get<std::uint64_t>());
  // A reply whose id is not pending, such as one already given up, is ignored.
  if (it == pending_.end()) return;
  ReplyHandler handler = std::move(it->second);
  // The entry is removed before the handler runs, so each handler is called at most once.
  pending_.erase(it);
  if (ok) {
    handler(std::move(message));
  } else {
    handler(TunnelServiceError(code, text));
  }
}

void TunnelServiceClient::dropConnection(const TunnelServiceError& error, bool forgetStatuses) {
  // Every caller reaches this only with fd_ open.
  close(fd_);
  fd_ = -1;
  in_.clear();
  out_.clear();
  refusal_.reset();
  // Statuses first: a task resumed by a failed request already reads them as unknown.
  if (listener_ && forgetStatuses) listener_(StatusUpdate{true, {}});
  // Moved out first, so pending_ is already empty while the handlers run.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, handler] : pending) handler(error);
}

}  // namespace vz
