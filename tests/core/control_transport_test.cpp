#include "core/control_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_codec.h"
#include "tests/support/test_tls.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using Result = HTTPResponse;

/// A listening TCP socket on 127.0.0.1 with a kernel-chosen port.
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

/// A TLS server on loopback that reads one request per connection and then follows its script;
/// it records what each client sent and how the connection went.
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
  };

  struct Seen {
    std::string request;
    std::string serverName;
    std::string alpn;
  };

  TLSTestServer(const testtls::PemIdentity& identity, Script script)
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

  ~TLSTestServer() {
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

  std::uint16_t port() const { return port_; }

  int connectionCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

  /// Waits (in real time, bounded) until `count` connections have been accepted.
  bool waitForConnections(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return connections_.size() >= count; });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  /// Waits (in real time, bounded) until `count` requests have arrived.
  bool waitForRequests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }

  /// Waits until `count` clients have closed a connection the server kept open.
  bool waitForClientCloses(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return clientCloses_ >= count; });
  }

 private:
  static int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outLength,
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

  void acceptLoop() {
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

  void serve(int fd) {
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

  void countClientClose() {
    std::lock_guard lock(mutex_);
    if (!stopping_) ++clientCloses_;
    changed_.notify_all();
  }

  void serveTLS(int fd) {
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

  static bool readRequest(SSL* ssl, std::string& request) {
    char buffer[4096];
    std::size_t headEnd;
    while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const auto lengthAt = request.find("Content-Length: ");
    const std::size_t length = std::stoul(request.substr(lengthAt + 16));
    while (request.size() < headEnd + 4 + length) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(SSL* ssl, Seen seen) {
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
      SSL_shutdown(ssl);
      return;
    }
    // Keep the connection until the client goes away (or the server stops).
    char buffer[256];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    countClientClose();
  }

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

TLSTestServer::Script replyWith(std::string reply, bool holdOpen = false) {
  return {[reply](const std::string&) { return std::optional(reply); }, holdOpen};
}

TLSTestServer::Script neverAnswer() {
  return {[](const std::string&) { return std::optional<std::string>(); }};
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<ClientError::Case> clientErrorOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return e.errorCase();
  } catch (...) {
    return std::nullopt;
  }
}

bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

class ControlTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testtls::PemIdentity(testtls::makeCertificateAuthority());
    controlHostsIdentity_ = new testtls::PemIdentity(testtls::makeServerCertificate(
        *ca_, {Environment::apiHost(), Environment::identityHost()}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete controlHostsIdentity_;
  }

  static std::map<std::string, std::string> loopbackTable() {
    return {{Environment::apiHost(), "127.0.0.1"}, {Environment::identityHost(), "127.0.0.1"}};
  }

  std::unique_ptr<ControlTransport> transportTo(std::uint16_t port) {
    ControlTransport::Options options;
    options.port = port;
    options.extraTrustAnchorsPEM = ca_->certificatePem;
    return std::make_unique<ControlTransport>(loopbackTable(), executor_, options);
  }

  static URLRequest get(const std::string& path) {
    URLRequest request;
    request.url = URL::parse("https://" + Environment::apiHost() + path);
    request.headerFields["Authorization"] = "Bearer test";
    return request;
  }

  /// Runs the exchange until it ends (without moving virtual time) and returns its handle.
  TaskHandle<Result> runToEnd(ControlTransport& transport, URLRequest request) {
    auto handle = spawn(executor_, transport.send(std::move(request)));
    EXPECT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
    return handle;
  }

  static std::exception_ptr errorOf(const TaskHandle<Result>& handle) {
    try {
      handle.result();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the exchange succeeded";
    return nullptr;
  }

  static inline testtls::PemIdentity* ca_ = nullptr;
  static inline testtls::PemIdentity* controlHostsIdentity_ = nullptr;
  ManualExecutor executor_;
};

TEST_F(ControlTransportTest, AddressTableMustNameExactlyTheControlHostsAsCanonicalIPv4) {
  const std::string api = Environment::apiHost();
  const std::string identity = Environment::identityHost();
  const struct {
    std::string name;
    std::map<std::string, std::string> table;
    bool accepted;
  } rows[] = {
      {"both hosts", {{api, "10.0.0.1"}, {identity, "192.168.255.0"}}, true},
      {"missing host", {{api, "10.0.0.1"}}, false},
      {"extra host", {{api, "10.0.0.1"}, {identity, "10.0.0.2"}, {"x.test", "10.0.0.3"}}, false},
      {"other host instead", {{api, "10.0.0.1"}, {"x.test", "10.0.0.3"}}, false},
      {"empty table", {}, false},
      {"leading zero", {{api, "10.0.0.01"}, {identity, "10.0.0.2"}}, false},
      {"three parts", {{api, "10.0.0.1"}, {identity, "10.0.0"}}, false},
      {"with a port", {{api, "10.0.0.1:443"}, {identity, "10.0.0.2"}}, false},
      {"IPv6", {{api, "::1"}, {identity, "10.0.0.2"}}, false},
      {"host name", {{api, "localhost"}, {identity, "10.0.0.2"}}, false},
  };
  for (const auto& row : rows) {
    try {
      ControlTransport transport(row.table, executor_);
      EXPECT_TRUE(row.accepted) << row.name;
      EXPECT_EQ(transport.addresses(), row.table) << row.name;
    } catch (const ClientError& e) {
      EXPECT_FALSE(row.accepted) << row.name;
      EXPECT_EQ(e.errorCase(), ClientError::invalidConfiguration) << row.name;
    }
  }
}

TEST_F(ControlTransportTest, AnswersAreReturnedWithTheirStatusAndBody) {
  const struct {
    std::string reply;
    int status;
    std::string body;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", 200, "{\"ok\":true}"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404, "not found"},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\noops", 500, "oops"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply.substr(0, row.reply.find('\r')));
    TLSTestServer server(*controlHostsIdentity_, replyWith(row.reply));
    auto transport = transportTo(server.port());
    const auto handle = runToEnd(*transport, get("/api/v1/me"));
    ASSERT_NO_THROW(handle.result());
    EXPECT_EQ(handle.result().status, row.status);
    EXPECT_EQ(textOf(handle.result().body), row.body);
  }
}

TEST_F(ControlTransportTest, RequestTravelsWithTheHostsNameAndHTTP11) {
  TLSTestServer server(*controlHostsIdentity_,
                       replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  auto transport = transportTo(server.port());

  URLRequest token;
  token.url = URL::parse("https://" + Environment::identityHost() +
                         "/realms/tavixvpn/protocol/openid-connect/token");
  token.method = "POST";
  token.headerFields["Content-Type"] = "application/x-www-form-urlencoded";
  token.body = Bytes{'a', '=', '1'};
  for (const auto& request : {get("/api/v1/me/access"), token}) {
    const auto handle = runToEnd(*transport, request);
    ASSERT_NO_THROW(handle.result());
  }

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].serverName, Environment::apiHost());
  EXPECT_EQ(seen[0].request, textOf(serializeRequest(get("/api/v1/me/access"))));
  EXPECT_EQ(seen[1].serverName, Environment::identityHost());
  EXPECT_EQ(seen[1].request, textOf(serializeRequest(token)));
  for (const auto& one : seen) EXPECT_EQ(one.alpn, "http/1.1");
  EXPECT_EQ(server.connectionCount(), 2);  // one connection per request
}

TEST_F(ControlTransportTest, CertificateThatDoesNotProveTheHostFailsAtOnce) {
  const auto otherCA = testtls::makeCertificateAuthority("Other CA");
  const struct {
    std::string name;
    testtls::PemIdentity identity;
  } rows[] = {
      {"certificate for another host",
       testtls::makeServerCertificate(*ca_, {"other.vudedarezor.test", "127.0.0.1"})},
      {"certificate from an untrusted CA",
       testtls::makeServerCertificate(otherCA, {Environment::apiHost()})},
      {"expired certificate",
       testtls::makeServerCertificate(*ca_, {Environment::apiHost()}, {-48h, -24h})},
  };
  for (const auto& row : rows) {
    TLSTestServer server(row.identity, replyWith("HTTP/1.1 200 OK\r\n\r\n"));
    auto transport = transportTo(server.port());
    // Virtual time stands still, so the failure cannot be the time-out.
    const auto handle = runToEnd(*transport, get("/api/v1/me"));
    EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed) << row.name;
    EXPECT_TRUE(server.seen().empty()) << row.name;
    EXPECT_EQ(executor_.pendingTimers(), 0u) << row.name;
  }
}

TEST_F(ControlTransportTest, NothingListeningFailsAtOnce) {
  std::uint16_t port = 0;
  ::close(listenOnLoopback(port));  // a port that refuses connections
  auto transport = transportTo(port);
  const auto handle = runToEnd(*transport, get("/api/v1/me"));
  EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed);
}

TEST_F(ControlTransportTest, ExchangeThatDoesNotEndIsGivenUpAfterTwentySeconds) {
  // A complete answer on a connection the server keeps open, and a peer that accepts TCP but
  // never speaks TLS: the one time-out covers the handshake and the read alike.
  TLSTestServer holding(*controlHostsIdentity_,
                        replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true));
  TLSTestServer::Script silence = neverAnswer();
  silence.speakTLS = false;
  TLSTestServer silent(*controlHostsIdentity_, silence);

  for (TLSTestServer* server : {&holding, &silent}) {
    auto transport = transportTo(server->port());
    auto handle = spawn(executor_, transport->send(get("/api/v1/me")));
    executor_.runUntilIdle();  // starts the task
    ASSERT_TRUE(server == &holding ? server->waitForRequests(1) : server->waitForConnections(1));
    executor_.advance(ControlTransport::kTimeout - 1ms);
    EXPECT_FALSE(handle.isDone());
    executor_.advance(1ms);
    ASSERT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed);
    EXPECT_EQ(executor_.pendingTimers(), 0u);
    EXPECT_TRUE(server->waitForClientCloses(1));  // closed at the time-out
  }
}

/// A chunked reply of exactly `size` bytes whose body is small: most of it is chunk extensions
/// and a trailer, which the parser skips.
std::string smallBodyReplyOfSize(std::size_t size) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  const std::size_t tail = 3 + 9;  // "0\r\n" and a trailer line without its padding
  const std::size_t chunks = (size - reply.size() - tail - 1000) / chunk.size();
  reply.reserve(size);
  for (std::size_t i = 0; i < chunks; ++i) reply += chunk;
  reply += "0\r\nX-P: " + std::string(size - reply.size() - tail, 'p') + "\r\n\r\n";
  return reply;
}

TEST_F(ControlTransportTest, MoreThanFourMillionBytesAreRefusedWhateverTheBody) {
  const struct {
    std::size_t size;
    bool accepted;
  } rows[] = {{ControlTransport::kMaxReceivedBytes, true},
              {ControlTransport::kMaxReceivedBytes + 1, false}};
  for (const auto& row : rows) {
    const std::string reply = smallBodyReplyOfSize(row.size);
    ASSERT_EQ(reply.size(), row.size);
    ASSERT_NO_THROW(parseResponse(Bytes(reply.begin(), reply.end())));  // the parser would pass it
    TLSTestServer server(*controlHostsIdentity_, replyWith(reply));
    auto transport = transportTo(server.port());
    const auto handle = runToEnd(*transport, get("/api/v1/me"));
    if (row.accepted) {
      ASSERT_NO_THROW(handle.result()) << row.size;
      EXPECT_EQ(handle.result().status, 200);
    } else {
      EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::invalidResponse) << row.size;
    }
  }
}

TEST_F(ControlTransportTest, MalformedAnswerIsRefused) {
  TLSTestServer server(*controlHostsIdentity_,
                       replyWith("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"));
  auto transport = transportTo(server.port());
  const auto handle = runToEnd(*transport, get("/api/v1/me"));
  EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::invalidResponse);
}

TEST_F(ControlTransportTest, ConnectionResetAfterPartOfTheAnswerFails) {
  // Without framing, only a proper close ends the body: a reset is a read error, not an end.
  auto script = replyWith("HTTP/1.1 200 OK\r\n\r\npartial");
  script.resetAfterReply = true;
  TLSTestServer server(*controlHostsIdentity_, script);
  auto transport = transportTo(server.port());
  const auto handle = runToEnd(*transport, get("/api/v1/me"));
  EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed);
}

TEST_F(ControlTransportTest, CancellingTheCallerClosesTheConnection) {
  TLSTestServer server(*controlHostsIdentity_, neverAnswer());
  auto transport = transportTo(server.port());
  auto handle = spawn(executor_, transport->send(get("/api/v1/me")));
  executor_.runUntilIdle();
  ASSERT_TRUE(server.waitForRequests(1));
  handle.cancel();
  ASSERT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(isCancellation(errorOf(handle)));
  EXPECT_TRUE(server.waitForClientCloses(1));
  EXPECT_EQ(executor_.pendingTimers(), 0u);
}

TEST_F(ControlTransportTest, CallerCancelledBeforeStartingConnectsNothing) {
  TLSTestServer server(*controlHostsIdentity_, neverAnswer());
  auto transport = transportTo(server.port());
  auto handle = spawn(executor_, transport->send(get("/api/v1/me")));
  handle.cancel();
  ASSERT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(isCancellation(errorOf(handle)));
  EXPECT_EQ(executor_.pendingTimers(), 0u);
  EXPECT_EQ(server.connectionCount(), 0);
}

TEST_F(ControlTransportTest, RequestOutsideThePolicyOpensNoConnection) {
  TLSTestServer server(*controlHostsIdentity_,
                       replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  auto transport = transportTo(server.port());

  URLRequest put = get("/api/v1/me");
  put.method = "PUT";
  URLRequest registration = get("/api/v1/devices");
  registration.method = "POST";
  URLRequest badField = get("/api/v1/me");
  badField.headerFields["X-Trace"] = "1\r\nX-Injected: 1";
  const struct {
    std::string name;
    URLRequest request;
    ClientError::Case error;
  } rows[] = {
      {"PUT", put, ClientError::invalidIdentity},
      {"device registration", registration, ClientError::invalidIdentity},
      {"no URL", URLRequest{}, ClientError::invalidIdentity},
      {"field that cannot be written", badField, ClientError::invalidResponse},
  };
  for (const auto& row : rows) {
    const auto handle = runToEnd(*transport, row.request);
    EXPECT_EQ(clientErrorOf(errorOf(handle)), row.error) << row.name;
  }
  // A request that passes afterwards is the first the server sees.
  ASSERT_NO_THROW(runToEnd(*transport, get("/api/v1/me")).result());
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST_F(ControlTransportTest, ConcurrentSendsEachHaveTheirOwnConnection) {
  // The server holds every answer until all three requests are in, so they must overlap.
  TLSTestServer::Script echo{[](const std::string& request) {
                               const std::string line = request.substr(0, request.find('\r'));
                               return std::optional("HTTP/1.1 200 OK\r\n\r\n" + line);
                             },
                             false, 3};
  TLSTestServer server(*controlHostsIdentity_, echo);
  auto transport = transportTo(server.port());
  const std::vector<std::string> paths = {"/api/v1/me", "/api/v1/locations", "/api/v1/devices"};
  std::vector<TaskHandle<Result>> handles;
  for (const auto& path : paths) handles.push_back(spawn(executor_, transport->send(get(path))));
  ASSERT_TRUE(executor_.runUntil([&] {
    return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.isDone(); });
  }));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_NO_THROW(handles[i].result());
    EXPECT_EQ(textOf(handles[i].result().body), "GET " + paths[i] + " HTTP/1.1");
  }
  EXPECT_EQ(server.connectionCount(), 3);
}

TEST_F(ControlTransportTest, DestroyingTheTransportEndsExchangesInFlight) {
  TLSTestServer server(*controlHostsIdentity_, neverAnswer());
  auto transport = transportTo(server.port());
  auto handle = spawn(executor_, transport->send(get("/api/v1/me")));
  executor_.runUntilIdle();
  ASSERT_TRUE(server.waitForRequests(1));
  transport.reset();
  ASSERT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(isCancellation(errorOf(handle)));
  EXPECT_EQ(executor_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace vz
