// A scriptable TLS server on loopback for transport tests: it reads one HTTP request per
// connection and answers with raw bytes, so it can send replies no HTTP server library would
// write, hold connections open, or reset them.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_tls.h"

namespace vz {

/// Records what each client sent and how the connection went. Waits are bounded (10 s).
class TLSTestServer {
 public:
  struct Script {
    /// The bytes sent once the request has been read; none: never answer.
    std::function<std::optional<std::string>(const std::string& request)> reply;
    /// After answering, keep the connection open until the client closes it.
    bool holdOpen = false;
    /// Answer only once this many requests have arrived (on any connection).
    int answerAfterRequests = 1;
    /// False: accept TCP connections but never speak TLS on them.
    bool speakTLS = true;
    /// After answering, reset the TCP connection instead of closing it.
    bool resetAfterReply = false;
    /// After answering, close the TCP connection without a TLS close_notify first (as an
    /// attacker forging the end of the stream would).
    bool skipCloseNotify = false;
  };

  struct Seen {
    std::string request;
    std::string serverName;
    std::string alpn;
  };

  /// Serves `identity` on 127.0.0.1 at a kernel-chosen port, offering ALPN "http/1.1".
  TLSTestServer(const testtls::PemIdentity& identity, Script script);
  ~TLSTestServer();

  std::uint16_t port() const { return port_; }
  int connectionCount();
  bool waitForConnections(std::size_t count);
  std::vector<Seen> seen();
  bool waitForRequests(std::size_t count);
  /// Waits until `count` clients have closed a connection the server kept open.
  bool waitForClientCloses(int count);

 private:
  void acceptLoop();
  void serve(int fd);
  void countClientClose();
  void serveTLS(int fd);
  void answer(SSL* ssl, Seen seen);

  Script script_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<int> openFds_;
  std::vector<std::thread> connections_;
  std::vector<Seen> seen_;
  int clientCloses_ = 0;
};

/// A listening TCP socket on 127.0.0.1 with a kernel-chosen port, which it stores in `port`.
int listenOnLoopback(std::uint16_t& port);

/// A script that answers every request with `reply`.
TLSTestServer::Script replyWith(std::string reply, bool holdOpen = false);

}  // namespace vz
