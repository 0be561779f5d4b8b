// One connection to the tunnel service (tools/tunnel-service) over its Unix socket, with an I/O
// thread of its own: requests go out as JSON lines and their replies and the service's status
// pushes come back on that thread. The VPN-service classes build on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/json.h"

namespace vz {

/// A request the tunnel service did not carry out. `code` is the service's error code, or one
/// of the connection's own: "unreachable" (nothing listens at the socket), "connectionLost"
/// (the connection ended before the reply), "permissionDenied" (the service refused this
/// user), "malformedReply".
class TunnelServiceError : public std::runtime_error {
 public:
  TunnelServiceError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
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

  /// Sends {"method": method, ...params}. `handler` is called exactly once, on the I/O thread
  /// (or in the destructor), with the reply or the error. Any thread.
  void call(std::string method, JSON::Value params, ReplyHandler handler);

  const std::string& socketPath() const { return socketPath_; }

 private:
  struct Call {
    std::string method;
    JSON::Value params;
    ReplyHandler handler;
  };

  void run();
  bool connectSocket();
  void send(Call call);
  void receive();
  void handleLine(const std::string& line);
  void dropConnection(const TunnelServiceError& error);
  void wake();

  const std::string socketPath_;
  const StatusListener listener_;
  int wakeFd_ = -1;

  std::mutex mutex_;
  std::vector<Call> queued_;
  bool stopping_ = false;

  // I/O thread only.
  int fd_ = -1;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, ReplyHandler> pending_;
  std::string in_;
  std::string out_;
  std::optional<TunnelServiceError> refusal_;

  std::thread thread_;
};

}  // namespace vz
