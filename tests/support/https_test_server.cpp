#include "tests/support/https_test_server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace vz::testtls {
namespace {
constexpr std::chrono::seconds kPatience{60};
}  // namespace

HTTPSTestServer::HTTPSTestServer(const std::vector<std::string>& names)
    : HTTPSTestServer(makeCertificateAuthority(), names) {}

HTTPSTestServer::HTTPSTestServer(const PemIdentity& ca, const std::vector<std::string>& names) {
  // A client that aborts a transfer closes the socket under a handler still writing to it;
  // that must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (std::filesystem::temp_directory_path() / "vz-https-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory");
  directory_ = pattern;
  const PemIdentity identity = makeServerCertificate(ca, names);
  caFile_ = directory_ / "ca.pem";
  writePemFile(caFile_, ca.certificatePem);
  writePemFile(directory_ / "server.pem", identity.certificatePem);
  writePemFile(directory_ / "server.key", identity.privateKeyPem);
  server_ = std::make_unique<httplib::SSLServer>((directory_ / "server.pem").c_str(),
                                                 (directory_ / "server.key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("the test server cannot load its identity");
  // Keep connections open as a real front end would, so clients can reuse them.
  server_->set_keep_alive_max_count(100'000);
  // Replies go out in several writes; without this, delayed ACKs add ~40 ms to each one.
  server_->set_tcp_nodelay(true);
  // A client slowed down by a loaded machine or a sanitizer can take seconds between accepting
  // a connection and its handshake or first request; the library's 5 s would close it under
  // the client, which then fails a request that did nothing wrong.
  server_->set_read_timeout(kPatience);
  server_->set_write_timeout(kPatience);
  server_->set_keep_alive_timeout(kPatience.count());
}

HTTPSTestServer::~HTTPSTestServer() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void HTTPSTestServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // cpp-httplib ignores a stop() that comes before its accept loop has started, which would
  // leave the destructor waiting forever; it offers no signal for that moment, so wait briefly.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("no accept loop");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string HTTPSTestServer::connectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

}  // namespace vz::testtls
