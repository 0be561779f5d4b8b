// DirectTransport: the client's own HTTPS transport to the API host and the identity realm,
// on libcurl. One network thread drives every transfer of a transport; callers only await.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http_transport.h"

namespace vz {

namespace detail {
class DirectTransportEngine;
}

/// A transfer that failed below HTTP: name resolution, connection, TLS, time-out, or the
/// transport shutting down. The message says what failed; it never holds a header or a body.
class TransportError : public std::runtime_error {
 public:
  enum class Reason {
    /// No data for the idle time-out, or the whole transfer outlasted the resource time-out.
    timedOut,
    /// The server's certificate chain or host name did not verify.
    untrustedServer,
    /// Resolution, connection or protocol failure.
    network,
    /// The transport was destroyed while the request was in flight.
    closed,
  };

  TransportError(Reason reason, const std::string& message)
      : std::runtime_error(message), reason_(reason) {}

  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

/// Sends requests that pass `URLPolicy::isAPIURL` or `URLPolicy::isIdentityURL` (anything else
/// throws `ClientError::invalidIdentity` before a byte is sent). It keeps no cookies and no
/// cache, never follows a redirect (the 3xx reply is the result), verifies the server against
/// the system's trust store and the URL's host name, and refuses a reply body over
/// `kMaxBodyBytes` with `ClientError::invalidResponse` while receiving it. Connections are
/// reused between requests. Cancelling the calling task aborts the transfer at once and `send`
/// throws `CancellationError`. `send` may be called from any task on any executor.
class DirectTransport final : public HTTPTransport {
 public:
  /// Largest reply body, in bytes (inclusive).
  static constexpr std::size_t kMaxBodyBytes = 2'000'000;

  struct Options {
    /// A transfer that receives nothing for this long fails with `TransportError::timedOut`
    /// (the request's own `timeout` can only shorten it).
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(15);
    /// Bound on the whole transfer, connection set-up included.
    std::chrono::milliseconds resourceTimeout = std::chrono::seconds(20);
    /// Development override: curl connect-to entries "HOST:PORT:CONNECT-HOST:CONNECT-PORT", so
    /// that https://HOST/ reaches another address while TLS still checks HOST.
    std::vector<std::string> connectTo;
    /// Development override: a PEM file of trust anchors added to the system's store.
    std::optional<std::filesystem::path> extraCAFile;
    /// Development override: libcurl may write the TLS secrets to the file SSLKEYLOGFILE names
    /// (to read a packet capture). A release build never logs key material, whatever this says.
    bool keyLogAllowed = false;

    /// The default options with the development overrides of the environment:
    /// VUDEDAREZOR_CONNECT_TO (comma-separated connect-to entries) and VUDEDAREZOR_CA_FILE, and
    /// `keyLogAllowed` (SSLKEYLOGFILE still decides). A release build ignores all three.
    static Options fromEnvironment();
  };

  /// `Options::fromEnvironment()`.
  DirectTransport();
  /// Starts the network thread. Throws std::runtime_error when `extraCAFile` holds no
  /// readable certificate.
  explicit DirectTransport(Options options);
  /// Stops the network thread; requests still in flight fail with `TransportError::closed`.
  ~DirectTransport() override;

  DirectTransport(const DirectTransport&) = delete;
  DirectTransport& operator=(const DirectTransport&) = delete;

  Task<HTTPResponse> send(URLRequest request) override;

 private:
  std::shared_ptr<detail::DirectTransportEngine> engine_;
};

}  // namespace vz
