#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vz {
namespace {

using namespace std::chrono_literals;

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kHTTP11, sizeof kHTTP11, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Reads the head and, when it declares one, the body.
bool readRequest(SSL* ssl, std::string& request) {
  char buffer[4096];
  std::size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto lengthAt = request.find("Content-Length: ");
  const std::size_t length =
      lengthAt < headEnd ? std::stoul(request.substr(lengthAt + 16)) : std::size_t{0};
  while (request.size() < headEnd + 4 + length) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int listenOnLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

TLSTestServer::TLSTestServer(const testtls::PemIdentity& identity, Script script)
    : script_(std::move(script)), context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test process
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(identity.certificatePem.data(), -1), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(identity.privateKeyPem.data(), -1), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key || SSL_CTX_use_certificate(context_.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context_.get(), key.get()) != 1) {
    throw std::runtime_error("cannot load the test server identity");
  }
  SSL_CTX_set_alpn_select_cb(context_.get(), &selectHTTP11, nullptr);
  listenFd_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLSTestServer::~TLSTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& thread : connections_) thread.join();
  ::close(listenFd_);
}

int TLSTestServer::connectionCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool TLSTestServer::waitForConnections(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 10s, [&] { return connections_.size() >= count; });
}

std::vector<TLSTestServer::Seen> TLSTestServer::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool TLSTestServer::waitForRequests(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
}

bool TLSTestServer::waitForClientCloses(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 10s, [&] { return clientCloses_ >= count; });
}

void TLSTestServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
    changed_.notify_all();
  }
}

void TLSTestServer::serve(int fd) {
  if (script_.speakTLS) {
    serveTLS(fd);
  } else {
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    countClientClose();
  }
  std::lock_guard lock(mutex_);
  std::erase(openFds_, fd);
  ::close(fd);
}

void TLSTestServer::countClientClose() {
  std::lock_guard lock(mutex_);
  if (!stopping_) ++clientCloses_;
  changed_.notify_all();
}

void TLSTestServer::serveTLS(int fd) {
  SSL* ssl = SSL_new(context_.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    Seen seen;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      seen.serverName = name;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    seen.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    if (readRequest(ssl, seen.request)) answer(ssl, std::move(seen));
  }
  SSL_free(ssl);
}

void TLSTestServer::answer(SSL* ssl, Seen seen) {
  const auto reply = script_.reply(seen.request);
  {
    std::unique_lock lock(mutex_);
    seen_.push_back(std::move(seen));
    changed_.notify_all();
    changed_.wait(lock, [&] {
      return stopping_ || seen_.size() >= static_cast<std::size_t>(script_.answerAfterRequests);
    });
  }
  if (reply) {
    for (std::size_t at = 0; at < reply->size();) {
      const int n = SSL_write(ssl, reply->data() + at, static_cast<int>(reply->size() - at));
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  if (reply && script_.resetAfterReply) {
    const linger abort{1, 0};  // the close in serve() then sends RST
    ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    return;
  }
  if (reply && !script_.holdOpen) {
    if (!script_.skipCloseNotify) SSL_shutdown(ssl);
    return;
  }
  // Keep the connection until the client goes away (or the server stops).
  char buffer[256];
  while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
  countClientClose();
}

TLSTestServer::Script replyWith(std::string reply, bool holdOpen) {
  return {[reply](const std::string&) { return std::optional(reply); }, holdOpen};
}

}  // namespace vz
