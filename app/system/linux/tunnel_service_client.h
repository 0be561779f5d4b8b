// One connection to the tunnel service (tools/tunnel-service) over its Unix socket, with an I/O
// thread of its own: requests go out as JSON lines and their replies and the service's status
// pushes come back on that thread. The VPN-service classes build on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/client_error.h"
#include "core/json.h"

namespace vz {

/// A request the tunnel service did not carry out. To the rest of the client this is the
/// tunnel's failure, `ClientError::tunnelUnavailable`, whatever the cause; `code()` tells the
/// cause: the service's error code, or one of the connection's own: "unreachable" (nothing
/// listens at the socket), "connectionLost" (the connection ended before the reply),
/// "permissionDenied" (the service refused this user), "malformedReply", "timedOut" (no reply
/// within the request's bound).
class TunnelServiceError : public ClientError {
 public:
  TunnelServiceError(std::string code, std::string message)
      : ClientError(ClientError::tunnelUnavailable),
        code_(std::move(code)),
        message_(std::move(message)) {}
  const std::string& code() const noexcept { return code_; }
  /// What failed, for logs and tests; `what()` stays the case name.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string code_;
  std::string message_;
};

/// The socket of the tunnel service: $VUDEDAREZOR_TUNNEL_SOCKET when set; for root the system
/// service's /run/vudedarezor/tunnel.sock; for anyone else $XDG_RUNTIME_DIR/vudedarezor/
/// tunnel.sock when that exists (a service of the user's own), else the system service's.
std::string defaultTunnelServiceSocketPath();

class TunnelServiceClient {
 public:
  /// The result of one request: the reply object, or why there is none.
  using Outcome = std::variant<JSON::Value, TunnelServiceError>;
  using ReplyHandler = std::function<void(Outcome)>;
  using RequestId = std::uint64_t;

  /// Statuses (wire values) by configuration id. `complete` replaces everything known (it is
  /// empty when the connection ended); otherwise the entries update what is known.
  struct StatusUpdate {
    bool complete = false;
    std::map<std::string, int> statuses;
  };
  using StatusListener = std::function<void(StatusUpdate)>;

  /// Longest reply line accepted (a relayed reply body is carried twice Base64-encoded).
  static constexpr std::size_t kMaxReplyLineBytes = 16 * 1024 * 1024;

  /// Connects on the first request, and again on the first request after the connection
  /// ended. With a `listener`, every new connection subscribes to status pushes first; the
  /// listener is called on the I/O thread.
  explicit TunnelServiceClient(std::string socketPath, StatusListener listener = {});
  /// Ends the connection; requests still waiting get "connectionLost" on the calling thread.
  /// Never destroy a client from inside one of its own handlers.
  ~TunnelServiceClient();

  TunnelServiceClient(const TunnelServiceClient&) = delete;
  TunnelServiceClient& operator=(const TunnelServiceClient&) = delete;

  /// Sends {"method": method, ...params} and returns the request's id. `handler` is called
  /// exactly once, on the I/O thread (or in the destructor), with the reply or the error. Any
  /// thread.
  RequestId call(std::string method, JSON::Value params, ReplyHandler handler);

  /// Gives up on request `id` while it still waits for its reply: the connection it went out on
  /// ends, so that it and every other request still waiting there get `error`, and requests
  /// made after this call go out on a new connection; with a listener, that connection opens at
  /// once and subscribes to the statuses again. Does nothing once the reply has come or the
  /// connection has ended. Any thread.
  void abandon(RequestId id, TunnelServiceError error);

  const std::string& socketPath() const { return socketPath_; }

 private:
  struct Call {
    RequestId id;
    std::string method;
    JSON::Value params;
    ReplyHandler handler;
  };

  void run();
  void start(Call call);
  bool connectSocket();
  void send(Call call);
  void receive();
  void handleLine(const std::string& line);
  /// Closes the connection and fails its pending requests with `error`; the statuses read as
  /// unknown unless `forgetStatuses` is false (the service only failed to answer in time).
  void dropConnection(const TunnelServiceError& error, bool forgetStatuses = true);
  void wake();

  const std::string socketPath_;
  const StatusListener listener_;
  int wakeFd_ = -1;

  std::mutex mutex_;
  struct Abandon {
    RequestId id;
    TunnelServiceError error;
  };
  // Calls and give-ups in the order they were made.
  std::vector<std::variant<Call, Abandon>> queued_;
  bool stopping_ = false;
  std::atomic<RequestId> nextId_{0};

  // I/O thread only.
  int fd_ = -1;
  std::map<RequestId, ReplyHandler> pending_;
  std::string in_;
  std::string out_;
  std::optional<TunnelServiceError> refusal_;

  std::thread thread_;
};

}  // namespace vz
