// A real HTTPS server on loopback for integration tests and benchmarks: cpp-httplib behind a
// certificate from a throwaway CA, reached by the client through connect-to entries.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_tls.h"

namespace vz::testtls {

/// Register routes on `routes()`, then `start()`; the destructor stops the server and removes
/// its files. Handlers that block must be released before the server is destroyed.
class HTTPSTestServer {
 public:
  /// Serves a certificate for `names` signed by `ca`.
  HTTPSTestServer(const PemIdentity& ca, const std::vector<std::string>& names);
  /// Serves a certificate for `names` signed by a CA of its own.
  explicit HTTPSTestServer(const std::vector<std::string>& names);
  ~HTTPSTestServer();

  HTTPSTestServer(const HTTPSTestServer&) = delete;
  HTTPSTestServer& operator=(const HTTPSTestServer&) = delete;

  httplib::Server& routes() { return *server_; }

  /// Listens on 127.0.0.1 at a free port and serves on a thread of its own.
  void start();

  int port() const { return port_; }

  /// A PEM file holding the signing CA's certificate.
  const std::filesystem::path& caFile() const { return caFile_; }

  /// The connect-to entry that sends https://`host`/ to this server.
  std::string connectTo(const std::string& host) const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path caFile_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vz::testtls
