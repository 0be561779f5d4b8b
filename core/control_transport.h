// The control transport: HTTP/1.1 over TLS to the API and identity hosts at IPv4 addresses fixed
// in advance, so that the tunnel side reaches them without any name resolution.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/async/continuation.h"
#include "core/async/executor.h"
#include "core/async/task.h"
#include "core/http_transport.h"
#include "core/types.h"
#include "core/url_request.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vz {

namespace detail {
class ControlNetwork;
}

/// Sends each request on a TLS connection of its own to the address fixed for the request's
/// host, and returns the body and status once the server has closed the connection. Any status from
/// 200 to 599 is returned, not thrown. `send` may be called from several tasks at once.
///
/// Errors: `invalidIdentity` for a request the URL policy refuses or whose host has no address
/// (nothing is connected); `invalidResponse` for a header field that cannot be written, more than
/// 4,000,000 bytes received, a malformed reply, or a body framed only by the close whose stream
/// ended without a TLS close_notify; `controlConnectionFailed` when connecting, the
/// TLS handshake (including certificate or host-name verification), sending or reading fails, or
/// no complete answer arrives within 20 s; `CancellationError` when the calling task is cancelled
/// (the connection is closed at once).
class ControlTransport final : public HTTPTransport {
 public:
  /// Settings that only tests change.
  struct Options {
    /// The port every address is dialled at.
    std::uint16_t port = 443;
    /// Extra trusted root certificates (one or more, PEM), beside the system trust store.
    std::optional<std::string> extraTrustAnchorsPEM;
    /// Socket mark (SO_MARK) of every connection; 0 sets none. Lets a tunnel route them outside.
    std::uint32_t socketMark = 0;
    /// A context from `makeTLSContext`, shared by transports; when set, `extraTrustAnchorsPEM`
    /// is not read.
    std::shared_ptr<ssl_ctx_st> tls;
  };

  /// The TLS settings of every connection: TLS 1.2 or later, the system trust store and
  /// `extraTrustAnchorsPEM`. Loading the trust store reads the system's CA bundle (tens of
  /// milliseconds), so a caller that makes transports often loads it once, away from its event
  /// thread, and passes it in `Options::tls`. Throws `std::runtime_error` when TLS cannot be set
  /// up or the extra anchors do not parse.
  static std::shared_ptr<ssl_ctx_st> makeTLSContext(
      const std::optional<std::string>& extraTrustAnchorsPEM);

  /// `addresses` must map exactly the control hosts (`controlHosts()`) to canonical IPv4
  /// literals; otherwise throws `ClientError::invalidConfiguration`. The 20 s time-out runs on
  /// `executor`'s uptime clock; the executor must outlive the transport. Throws
  /// `std::runtime_error` when TLS cannot be set up (including extra anchors that do not parse).
  ControlTransport(std::map<std::string, std::string> addresses, Executor& executor,
                   Options options);
  ControlTransport(std::map<std::string, std::string> addresses, Executor& executor);

  /// Ends every exchange still in flight with `CancellationError` and stops the network thread.
  ~ControlTransport() override;

  ControlTransport(const ControlTransport&) = delete;
  ControlTransport& operator=(const ControlTransport&) = delete;

  /// The address table, as given.
  const std::map<std::string, std::string>& addresses() const noexcept { return addresses_; }

  Task<HTTPResponse> send(URLRequest request) override;

  /// Longest wait, from the start of an exchange, for connecting, the handshake, sending and the
  /// whole answer.
  static constexpr std::chrono::seconds kTimeout{20};
  /// Most bytes an exchange accepts from the server (inclusive).
  static constexpr std::size_t kMaxReceivedBytes = 4'000'000;

 private:
  std::map<std::string, std::string> addresses_;
  Executor* executor_;
  std::uint16_t port_;
  std::uint32_t mark_ = 0;
  std::shared_ptr<ssl_ctx_st> tls_;
  std::shared_ptr<detail::ControlNetwork> network_;
};

/// One request/response exchange on its own connection, finished exactly once by whichever comes
/// first: the answer, an error, the time-out or cancellation. Its state is touched only on the
/// transport's network thread; `start` and `cancel` may be called from any thread and take effect
/// there in call order.
class ControlExchange final : public std::enable_shared_from_this<ControlExchange> {
 public:
  using Result = HTTPResponse;

  /// What an exchange borrows from its transport.
  struct Link {
    std::shared_ptr<detail::ControlNetwork> network;
    Executor* executor;
    std::shared_ptr<ssl_ctx_st> tls;
    std::uint16_t port;
    std::uint32_t mark = 0;
  };

  /// Serialises `request` at once (its errors are thrown here); connects nothing yet.
  ControlExchange(const URLRequest& request, std::string host, std::string address, Link link);
  ~ControlExchange();

  ControlExchange(const ControlExchange&) = delete;
  ControlExchange& operator=(const ControlExchange&) = delete;

  /// Connects and exchanges; `continuation` receives the result. An exchange cancelled before it
  /// started answers with `CancellationError` and never connects.
  void start(Continuation<Result> continuation);

  /// Finishes the exchange with `CancellationError` and closes its connection.
  void cancel();

 private:
  friend class detail::ControlNetwork;
  enum class Stage { idle, connecting, handshaking, sending, reading, closed };
  using Outcome = std::variant<Result, std::exception_ptr>;

  // Everything below runs on the network thread.
  void begin(Continuation<Result> continuation);
  void openConnection();
  void handleReady();
  void handshake();
  void sendRequest();
  void handleReceive();
  bool waitFor(int sslResult);
  void finish(Outcome outcome);
  void closeConnection();
  int pollEvents() const noexcept { return want_; }
  int socket() const noexcept { return fd_; }
  bool isFinished() const noexcept { return finished_; }

  const std::string host_;
  const std::string address_;
  const Link link_;
  const Bytes requestData_;
  Bytes received_;
  std::optional<Continuation<Result>> continuation_;
  bool finished_ = false;
  std::optional<TimerId> timeout_;
  Stage stage_ = Stage::idle;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  bool tlsUsable_ = false;  // a close_notify may be sent
  short want_ = 0;          // poll events the connection waits for
  std::size_t sent_ = 0;
};

}  // namespace vz
