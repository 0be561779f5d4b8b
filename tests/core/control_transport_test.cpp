#include "core/control_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/manual_executor.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_codec.h"
#include "tests/support/test_tls.h"
#include "tests/support/tls_test_server.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using Result = HTTPResponse;

// A script whose reply function returns nullopt for every request, so the server sends no answer.
TLSTestServer::Script neverAnswer() {
  return {[](const std::string&) { return std::optional<std::string>(); }};
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Rethrows the stored error to read its ClientError case; any other exception type yields nullopt.
std::optional<ClientError::Case> clientErrorOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ClientError& e) {
    return e.errorCase();
  } catch (...) {
    return std::nullopt;
  }
}

// True only when the exchange ended with CancellationError, the result expected after cancelling
// or destroying the transport.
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
  // Built once per suite and shared by every test; the server certificate is signed by ca_ and
  // names both control hosts.
  static void SetUpTestSuite() {
    ca_ = new testtls::PemIdentity(testtls::makeCertificateAuthority());
    controlHostsIdentity_ = new testtls::PemIdentity(testtls::makeServerCertificate(
        *ca_, {Environment::apiHost(), Environment::identityHost()}));
  }
  // Frees the two identities created in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete ca_;
    delete controlHostsIdentity_;
  }

  // Points both control hosts at loopback so every transport reaches the local server; the
  // constructor accepts only a table naming exactly these two hosts.
  static std::map<std::string, std::string> loopbackTable() {
    return {{Environment::apiHost(), "127.0.0.1"}, {Environment::identityHost(), "127.0.0.1"}};
  }

  // Adds the test CA as extra trust anchor text, so certificates signed by ca_ verify, and aims
  // the transport at the given server's port.
  std::unique_ptr<ControlTransport> transportTo(std::uint16_t port) {
    ControlTransport::Options options;
    options.port = port;
    options.extraTrustAnchorsPEM = ca_->certificatePem;
    return std::make_unique<ControlTransport>(loopbackTable(), executor_, options);
  }

  // Addresses the API host by name; the loopback table, not name resolution, decides where the
  // transport connects.
  static URLRequest get(const std::string& path) {
    URLRequest request;
    request.url = URL::parse("https://" + Environment::apiHost() + path);
    request.headerFields["Authorization"] = "Bearer test";
    return request;
  }

  /// Runs the exchange until it ends (without moving virtual time) and returns its handle.
  TaskHandle<Result> runToEnd(ControlTransport& transport, URLRequest request) {
    auto handle = spawn(executor_, transport.send(std::move(request)));
    // EXPECT rather than ASSERT lets the handle be returned even if the run stops before the
    // exchange is done.
    EXPECT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
    return handle;
  }

  // Returns the exception the exchange ended with; a successful exchange is recorded as a test
  // failure and yields nullptr.
  static std::exception_ptr errorOf(const TaskHandle<Result>& handle) {
    try {
      handle.result();
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the exchange succeeded";
    return nullptr;
  }

  // Held as raw pointers because they are set and freed in the static suite hooks and must exist
  // for every test.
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
  // A table is accepted only if it names exactly the API and identity hosts, each mapped to a
  // dotted-quad IPv4 without leading zeros, a port, IPv6 or a host name. Any other table makes the
  // constructor throw invalidConfiguration.
  for (const auto& row : rows) {
    try {
      ControlTransport transport(row.table, executor_);
      EXPECT_TRUE(row.accepted) << row.name;
      // An accepted table is kept exactly as given.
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
  // The rows cover bodies framed by Content-Length, by the connection close (the 500 row), and by
  // chunking, plus an empty 204.
  for (const auto& row : rows) {
    // Labels failures with the status line, the text before the first CR.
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
  // An API GET and a token POST to the identity host go through the same transport.
  for (const auto& request : {get("/api/v1/me/access"), token}) {
    const auto handle = runToEnd(*transport, request);
    ASSERT_NO_THROW(handle.result());
  }

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The TLS server name follows each request's own host, so the transport picks the host from the
  // URL for every request.
  EXPECT_EQ(seen[0].serverName, Environment::apiHost());
  // The server reads exactly serializeRequest's bytes, so the transport adds and changes nothing.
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
      {"host named only by the common name",
       testtls::makeCommonNameOnlyCertificate(*ca_, Environment::apiHost())},
  };
  // Each certificate fails for one reason: the wrong names, an unknown CA, a validity window from
  // 48 to 24 hours ago, or the host named only in the common name.
  for (const auto& row : rows) {
    TLSTestServer server(row.identity, replyWith("HTTP/1.1 200 OK\r\n\r\n"));
    auto transport = transportTo(server.port());
    // Virtual time stands still, so the failure cannot be the time-out.
    const auto handle = runToEnd(*transport, get("/api/v1/me"));
    EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed) << row.name;
    // The server never sees a request, so nothing is sent until verification succeeds.
    EXPECT_TRUE(server.seen().empty()) << row.name;
    // The failure leaves no timer pending.
    EXPECT_EQ(executor_.pendingTimers(), 0u) << row.name;
  }
}

TEST_F(ControlTransportTest, ASharedTLSContextDecidesTrustForEveryTransportGivenIt) {
  const auto shared = ControlTransport::makeTLSContext(ca_->certificatePem);
  const auto systemOnly = ControlTransport::makeTLSContext(std::nullopt);
  const struct {
    std::string name;
    std::shared_ptr<ssl_ctx_st> context;
    std::optional<std::string> anchors;
    bool trusted;
  } rows[] = {
      {"shared context with the test CA", shared, std::nullopt, true},
      {"shared context without it, anchors text beside it", systemOnly, ca_->certificatePem, false},
  };
  // A supplied context is used as given: the system-only context refuses the test CA even though
  // its PEM is in the options, so the anchors text has no effect when tls is set.
  for (const auto& row : rows) {
    TLSTestServer server(*controlHostsIdentity_, replyWith("HTTP/1.1 204 No Content\r\n\r\n"));
    ControlTransport::Options options;
    options.port = server.port();
    options.tls = row.context;
    options.extraTrustAnchorsPEM = row.anchors;
    // Two transports on one context, as a service that starts tunnels one after another has.
    for (int i = 0; i < 2; ++i) {
      // Each pass builds a fresh transport on the same context, and both passes must reach the
      // same verdict.
      ControlTransport transport(loopbackTable(), executor_, options);
      const auto handle = runToEnd(transport, get("/api/v1/me"));
      if (row.trusted) {
        EXPECT_EQ(handle.result().status, 204) << row.name;
      } else {
        EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed) << row.name;
      }
    }
  }
}

TEST_F(ControlTransportTest, NothingListeningFailsAtOnce) {
  std::uint16_t port = 0;
  ::close(listenOnLoopback(port));  // a port that refuses connections
  // The refused connection comes back as controlConnectionFailed while virtual time stands still.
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
    // Waits on the server's own thread until it holds the request (holding) or the connection
    // (silent), so the virtual advance below cannot outrun real network progress.
    ASSERT_TRUE(server == &holding ? server->waitForRequests(1) : server->waitForConnections(1));
    // One millisecond short of kTimeout the exchange is still open, and the final millisecond ends
    // it, pinning the limit exactly.
    executor_.advance(ControlTransport::kTimeout - 1ms);
    EXPECT_FALSE(handle.isDone());
    executor_.advance(1ms);
    ASSERT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
    EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed);
    // Once the time-out fires, its timer is gone and none is left pending.
    EXPECT_EQ(executor_.pendingTimers(), 0u);
    EXPECT_TRUE(server->waitForClientCloses(1));  // closed at the time-out
  }
}

/// A chunked reply of exactly `size` bytes whose body is small: most of it is chunk extensions
/// and a trailer, which the parser skips.
std::string smallBodyReplyOfSize(std::size_t size) {
  // The header is 17 + 28 + 2 = 47 bytes, and each chunk is 2 + 1000 + 2 + 1 + 2 = 1007 bytes
  // carrying one body byte.
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  const std::size_t tail = 3 + 9;  // "0\r\n" and a trailer line without its padding
  // Subtracting an extra 1000 keeps the trailer padding between 1000 and 2006 bytes, so it is
  // never negative; for size 3000, (3000 - 47 - 12 - 1000) / 1007 = 1 chunk and the padding is
  // 3000 - 47 - 1007 - 12 = 1934. The size must be at least 1059.
  const std::size_t chunks = (size - reply.size() - tail - 1000) / chunk.size();
  reply.reserve(size);
  for (std::size_t i = 0; i < chunks; ++i) reply += chunk;
  // The padding fills the reply to exactly size bytes, and the final "\r\n\r\n" ends the trailer
  // and the message.
  reply += "0\r\nX-P: " + std::string(size - reply.size() - tail, 'p') + "\r\n\r\n";
  return reply;
}

TEST_F(ControlTransportTest, MoreThanFourMillionBytesAreRefusedWhateverTheBody) {
  const struct {
    std::size_t size;
    bool accepted;
  } rows[] = {{ControlTransport::kMaxReceivedBytes, true},
              {ControlTransport::kMaxReceivedBytes + 1, false}};
  // Exactly kMaxReceivedBytes passes and one more byte fails with invalidResponse, although
  // parseResponse accepts both, so the limit counts bytes received, not body size.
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
  // The 5 bytes sent fall short of the declared Content-Length of 10.
  TLSTestServer server(*controlHostsIdentity_,
                       replyWith("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"));
  auto transport = transportTo(server.port());
  // A short body is reported as invalidResponse, not as a connection failure.
  const auto handle = runToEnd(*transport, get("/api/v1/me"));
  EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::invalidResponse);
}

TEST_F(ControlTransportTest, StreamEndingWithoutCloseNotifyCutsOnlyABodyFramedByTheClose) {
  const struct {
    std::string name;
    std::string reply;
    std::optional<std::string> body;  // none: refused
  } rows[] = {
      {"framed by the close", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":tr", std::nullopt},
      {"framed by a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "{}"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  // Without close_notify, only a body delimited by the close is refused, because its end cannot be
  // confirmed. Bodies framed by length or chunking, or a 204, are complete and kept.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = replyWith(row.reply);
    script.skipCloseNotify = true;
    TLSTestServer server(*controlHostsIdentity_, script);
    auto transport = transportTo(server.port());
    const auto handle = runToEnd(*transport, get("/api/v1/me"));
    if (row.body) {
      ASSERT_NO_THROW(handle.result());
      EXPECT_EQ(textOf(handle.result().body), *row.body);
    } else {
      EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::invalidResponse);
    }
  }
}

TEST_F(ControlTransportTest, ConnectionResetAfterPartOfTheAnswerFails) {
  // Without framing, only a proper close ends the body: a reset is a read error, not an end.
  auto script = replyWith("HTTP/1.1 200 OK\r\n\r\npartial");
  script.resetAfterReply = true;
  TLSTestServer server(*controlHostsIdentity_, script);
  auto transport = transportTo(server.port());
  const auto handle = runToEnd(*transport, get("/api/v1/me"));
  // A reset is reported as controlConnectionFailed, unlike the missing close_notify case, which
  // gives invalidResponse.
  EXPECT_EQ(clientErrorOf(errorOf(handle)), ClientError::controlConnectionFailed);
}

TEST_F(ControlTransportTest, CancellingTheCallerClosesTheConnection) {
  TLSTestServer server(*controlHostsIdentity_, neverAnswer());
  auto transport = transportTo(server.port());
  auto handle = spawn(executor_, transport->send(get("/api/v1/me")));
  executor_.runUntilIdle();
  ASSERT_TRUE(server.waitForRequests(1));
  // Cancelled after the request has reached the server: the task must end with CancellationError,
  // close its socket and leave no timer pending.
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
  // Cancelled before the executor's first turn, so the body never runs and the server counts no
  // connection.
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
  // A header value containing CR LF cannot be written as a single field.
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
  // Policy refusals (PUT, POST to devices, no URL) give invalidIdentity, and the unwritable field
  // gives invalidResponse; none of them opens a connection.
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
                               // Echoes the request line as the body, so each answer can be
                               // matched to its path.
                               return std::optional("HTTP/1.1 200 OK\r\n\r\n" + line);
                             },
                             false, 3};
  TLSTestServer server(*controlHostsIdentity_, echo);
  auto transport = transportTo(server.port());
  const std::vector<std::string> paths = {"/api/v1/me", "/api/v1/locations", "/api/v1/devices"};
  std::vector<TaskHandle<Result>> handles;
  // All three sends are spawned before the executor runs, so they are in flight together.
  for (const auto& path : paths) handles.push_back(spawn(executor_, transport->send(get(path))));
  ASSERT_TRUE(executor_.runUntil([&] {
    return std::all_of(handles.begin(), handles.end(), [](const auto& h) { return h.isDone(); });
  }));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_NO_THROW(handles[i].result());
    EXPECT_EQ(textOf(handles[i].result().body), "GET " + paths[i] + " HTTP/1.1");
  }
  // Three connections for three overlapping requests: no connection is shared.
  EXPECT_EQ(server.connectionCount(), 3);
}

TEST_F(ControlTransportTest, DestroyingTheTransportEndsExchangesInFlight) {
  TLSTestServer server(*controlHostsIdentity_, neverAnswer());
  auto transport = transportTo(server.port());
  auto handle = spawn(executor_, transport->send(get("/api/v1/me")));
  executor_.runUntilIdle();
  ASSERT_TRUE(server.waitForRequests(1));
  // Destroying the transport while the request awaits its answer must end the task with
  // CancellationError and leave no timers.
  transport.reset();
  ASSERT_TRUE(executor_.runUntil([&] { return handle.isDone(); }));
  EXPECT_TRUE(isCancellation(errorOf(handle)));
  EXPECT_EQ(executor_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace vz
