// The loopback HTTP listener that receives the browser sign-in's redirect: HTTP/1.1 on the IPv4
// and IPv6 loopback addresses, on a thread of its own, handing the redirect to the current
// authorization flow.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vz {

class AuthorizationFlow;

/// Answers every request at once and closes the connection:
/// - the current flow's redirect: 200 with "<html><body>Authorization complete.<br> Return to
///   the app.</body></html>"; the listener then stops listening. A request is read as the
///   redirect only when it came in on the redirect's own address and its one Host header names
///   that address, port included;
/// - any other request while a flow is current, also one that cannot be read or whose head is
///   larger than `kMaxRequestBytes`: 404 (the flow goes on waiting);
/// - any request while no flow is current: 400.
/// A request head not complete within `kRequestTimeout` is dropped. `cancel` and the destructor
/// return promptly (they never wait for a client).
class LoopbackRedirectListener {
 public:
  static constexpr std::size_t kMaxRequestBytes = 8192;
  static constexpr int kMaxConnections = 16;
  static constexpr std::chrono::seconds kRequestTimeout{10};

  struct Address {
    std::string host;  // "127.0.0.1", or "::1" when only the IPv6 loopback could be bound
    int port = 0;
  };

  LoopbackRedirectListener();
  ~LoopbackRedirectListener();
  LoopbackRedirectListener(const LoopbackRedirectListener&) = delete;
  LoopbackRedirectListener& operator=(const LoopbackRedirectListener&) = delete;

  /// Binds `port` on 127.0.0.1 and on ::1 (with address reuse) and starts serving; answers the
  /// address it listens on, or none when neither address could be bound. Only once.
  std::optional<Address> start(int port);

  /// The flow that the next redirect belongs to.
  void setCurrentFlow(std::shared_ptr<AuthorizationFlow> flow);

  /// Stops listening and ends the current flow with `OAuthError::listenerCancelled`.
  /// Idempotent.
  void cancel();

 private:
  struct Server;
  void stop();

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  bool cancelled_ = false;
};

}  // namespace vz
