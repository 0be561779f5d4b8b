#include "core/direct_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async/event_loop.h"
#include "core/async/task_handle.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "tests/support/https_test_server.h"
#include "tests/support/tls_test_server.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using testtls::HTTPSTestServer;

// Bound on what should happen at once or after a sub-second time-out: generous, for a loaded
// 2-core machine under a sanitizer, and still far below the time-outs that must not be the cause.
constexpr auto kPatience = 15s;

// What the server saw of a request before routing it (its body is not read yet).
struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
};

std::string header(const SeenRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

URLRequest requestFor(const std::string& url, std::string method = "GET") {
  URLRequest r;
  r.url = URL::parse(url);
  r.method = std::move(method);
  return r;
}

std::string apiURL(const std::string& path) { return "https://" + Environment::apiHost() + path; }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A server for the API and the identity host. It records every request it sees; "/stall"
// holds its request until the test ends, and `onStall` runs when one arrives.
class DirectTransportTest : public ::testing::Test {
 protected:
  DirectTransportTest()
      : ca_(testtls::makeCertificateAuthority()),
        server_(ca_, {Environment::apiHost(), Environment::identityHost()}) {
    auto& routes = server_.routes();
    // Noted before the reply is written, so the client never sees a reply the log lacks.
    routes.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content(R"({"ok":true})", "application/json");
    };
    auto echo = [this, ok](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
      }
      ok(req, res);
    };
    routes.Get("/api/v1/me", ok);
    routes.Post("/api/v1/echo", echo);
    routes.Delete("/api/v1/echo", echo);
    routes.Get("/realms/tavixvpn/.well-known/openid-configuration", ok);
    routes.Get("/api/v1/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(apiURL("/api/v1/me"), 302);
    });
    routes.Get(R"(/api/v1/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    // Without a Content-Length, so the bound must hold while the body streams in.
    routes.Get(R"(/api/v1/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider(
          "application/octet-stream",
          [total, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            const std::string chunk(std::min<std::size_t>(65'536, total - sent), 'x');
            sent += chunk.size();
            if (!sink.write(chunk.data(), chunk.size())) return false;
            if (sent == total) sink.done();
            return true;
          });
    });
    // Sends a byte every 100 ms for as long as the client listens.
    routes.Get("/api/v1/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(100ms);
        return sink.write("x", 1);
      });
    });
    routes.Get("/api/v1/stall", [this](const httplib::Request&, httplib::Response& res) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = onStall_;
      }
      if (hook) hook();
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return release_; });
      res.set_content("late", "text/plain");
    });
    server_.start();
  }

  ~DirectTransportTest() override {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

  HTTPResponse send(DirectTransport& transport, URLRequest request) {
    return runBlocking(loop_, transport.send(std::move(request)));
  }

  // Time-outs far beyond `kPatience`: a sanitizer build on a loaded machine can take seconds to
  // serve a reply, and where only an abort may end a transfer no time-out must end it first.
  // Tests of the time-outs set their own.
  DirectTransport::Options options() const {
    DirectTransport::Options o;
    o.requestTimeout = 60s;
    o.resourceTimeout = 60s;
    o.connectTo = {server_.connectTo(Environment::apiHost()),
                   server_.connectTo(Environment::identityHost())};
    o.extraCAFile = server_.caFile();
    return o;
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  void onStall(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onStall_ = std::move(hook);
  }

  // The server's handlers use this state until the server is destroyed, so it is declared
  // (and built) before the server.
 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::function<void()> onStall_;
  std::vector<SeenRequest> seen_;
  std::vector<std::string> bodies_;  // of the echo requests

 protected:
  testtls::PemIdentity ca_;
  HTTPSTestServer server_;
  // Outlives every transport of a test (they are locals of the test body), so a network
  // thread never posts to a loop that is gone.
  EventLoop loop_;
};

TEST_F(DirectTransportTest, ReturnsEveryStatusAndBodyWithinTheBoundAsSent) {
  struct Row {
    std::string url;
    int status;
    std::size_t bodySize;
  };
  const Row rows[] = {
      {apiURL("/api/v1/me"), 200, 11},
      {"https://" + Environment::identityHost() +
           "/realms/tavixvpn/.well-known/openid-configuration",
       200, 11},
      {apiURL("/api/v1/missing"), 404, 0},
      {apiURL("/api/v1/bytes/2000000"), 200, 2'000'000},
      {apiURL("/api/v1/chunked/2000000"), 200, 2'000'000},
  };
  DirectTransport transport(options());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const auto response = send(transport, requestFor(row.url));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body.size(), row.bodySize);
  }
}

// Raw bytes, for replies that no HTTP server library would write.
struct RawReply {
  std::string name;
  std::string reply;
  bool closeNotify = true;  // false: the stream ends with a bare TCP close
};

TEST_F(DirectTransportTest, ReplyThatIsNotWellFormedHTTPIsRefused) {
  const RawReply rows[] = {
      {"no status line", "garbage\r\n\r\n"},
      {"unknown HTTP version", "HTTP/7.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"header without a colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n"},
      {"version that is not a number", "HTTP/x 404 Not Found\r\nContent-Length: 4\r\n\r\nlost"},
      {"lower-case protocol name", "http/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nOops"},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"interim reply then a bad status line",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n"},
      // Without a length or chunked coding, only the end of the stream ends the body, and a
      // forged TCP close can cut it anywhere.
      {"body framed by a bare close", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":tr", false},
      {"body framed by the close", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = replyWith(row.reply);
    script.skipCloseNotify = !row.closeNotify;
    TLSTestServer responder(testtls::makeServerCertificate(ca_, {Environment::apiHost()}), script);
    auto o = options();
    o.connectTo = {Environment::apiHost() + ":443:127.0.0.1:" + std::to_string(responder.port())};
    DirectTransport transport(o);
    try {
      const auto response = send(transport, requestFor(apiURL("/api/v1/me")));
      ADD_FAILURE() << "accepted as status " << response.status;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.errorCase(), ClientError::invalidResponse);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "failed with " << e.what();
    }
  }
}

TEST_F(DirectTransportTest, FramedRawRepliesAreReturnedAsSent) {
  struct Row {
    RawReply raw;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {{"HTTP/1.0 with a length", "HTTP/1.0 201 Created\r\nContent-Length: 2\r\n\r\n{}"},
       201,
       "{}"},
      {{"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 4\r\n\r\nnope"}, 404, "nope"},
      {{"chunked with a trailer",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n"},
       200,
       "{}"},
      {{"interim reply first",
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
       200,
       "{}"},
      {{"no content", "HTTP/1.1 204 No Content\r\n\r\n"}, 204, ""},
      // The length says where the body ends; the missing close_notify cuts nothing.
      {{"length, then a bare close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false},
       200,
       "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw.name);
    auto script = replyWith(row.raw.reply);
    script.skipCloseNotify = !row.raw.closeNotify;
    TLSTestServer responder(testtls::makeServerCertificate(ca_, {Environment::apiHost()}), script);
    auto o = options();
    o.connectTo = {Environment::apiHost() + ":443:127.0.0.1:" + std::to_string(responder.port())};
    DirectTransport transport(o);
    const auto response = send(transport, requestFor(apiURL("/api/v1/me")));
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(text(response.body), row.body);
  }
}

TEST_F(DirectTransportTest, RedirectIsTheResultAndIsNotFollowed) {
  DirectTransport transport(options());
  const auto response = send(transport, requestFor(apiURL("/api/v1/redirect")));
  EXPECT_EQ(response.status, 302);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/api/v1/redirect");
}

TEST_F(DirectTransportTest, BodyOverTheBoundIsRefused) {
  DirectTransport transport(options());
  for (const std::string path : {"/api/v1/bytes/2000001", "/api/v1/chunked/2000001"}) {
    SCOPED_TRACE(path);
    try {
      send(transport, requestFor(apiURL(path)));
      ADD_FAILURE() << "an oversized body was returned";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.errorCase(), ClientError::invalidResponse);
    }
  }
  // The transport stays usable after an aborted transfer.
  EXPECT_EQ(send(transport, requestFor(apiURL("/api/v1/me"))).status, 200);
}

TEST_F(DirectTransportTest, RequestOutsideThePolicyReachesNoServer) {
  auto withHeader = [](std::string name, std::string value) {
    auto r = requestFor(apiURL("/api/v1/me"));
    r.headerFields[name] = value;
    return r;
  };
  struct Row {
    std::string name;
    URLRequest request;
  };
  const Row rows[] = {
      {"other host", requestFor("https://elsewhere.test/api/v1/me")},
      {"plain http", requestFor("http://" + Environment::apiHost() + "/api/v1/me")},
      {"other port", requestFor("https://" + Environment::apiHost() + ":8443/api/v1/me")},
      {"admin path", requestFor(apiURL("/api/v1/admin/users"))},
      {"outside the API prefix", requestFor(apiURL("/api/v2/me"))},
      {"other realm", requestFor("https://" + Environment::identityHost() + "/realms/x/y")},
      {"no URL", URLRequest{}},
      {"header injection", withHeader("X-Note", "a\r\nCookie: b")},
      {"bad header name", withHeader("X Note", "a")},
      {"method injection", requestFor(apiURL("/api/v1/me"), "GET /x HTTP/1.1\r\n")},
  };
  auto o = options();
  o.connectTo.push_back(server_.connectTo("elsewhere.test"));
  o.connectTo.push_back("api.vudedarezor.test:8443:127.0.0.1:" + std::to_string(server_.port()));
  DirectTransport transport(o);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      send(transport, row.request);
      ADD_FAILURE() << "sent";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.errorCase(), ClientError::invalidIdentity);
    }
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(DirectTransportTest, SendsTheCallersMethodHeadersAndBodyAndNothingElse) {
  DirectTransport transport(options());
  auto post = requestFor(apiURL("/api/v1/echo"), "POST");
  post.body = Bytes{'{', '}'};
  post.headerFields = {{"Content-Type", "application/json"}, {"Idempotency-Key", "k-1"}};
  send(transport, post);
  send(transport, requestFor(apiURL("/api/v1/echo"), "POST"));
  send(transport, requestFor(apiURL("/api/v1/echo"), "DELETE"));
  send(transport, requestFor(apiURL("/api/v1/me")));

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(bodies(), (std::vector<std::string>{"{}", "", ""}));
  EXPECT_EQ(header(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(header(requests[0], "Idempotency-Key"), "k-1");
  // A POST without a body says so and claims no content type.
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(header(requests[1], "Content-Length"), "0");
  EXPECT_EQ(header(requests[1], "Content-Type"), "<none>");
  EXPECT_EQ(requests[2].method, "DELETE");
  // Every reply set a cookie; none was kept.
  for (const auto& r : requests) EXPECT_EQ(header(r, "Cookie"), "<none>");
}

TEST_F(DirectTransportTest, ServerThatDoesNotVerifyIsRefused) {
  HTTPSTestServer otherName(ca_, {"elsewhere.test"});
  otherName.start();
  struct Row {
    std::string name;
    DirectTransport::Options options;
  };
  auto wrongName = options();
  wrongName.connectTo = {otherName.connectTo(Environment::apiHost())};
  auto untrusted = options();
  untrusted.extraCAFile.reset();
  // The host only in the subject's common name, with no subjectAltName.
  TLSTestServer commonNameOnly(testtls::makeCommonNameOnlyCertificate(ca_, Environment::apiHost()),
                               replyWith("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  auto byCommonName = options();
  byCommonName.connectTo = {Environment::apiHost() +
                            ":443:127.0.0.1:" + std::to_string(commonNameOnly.port())};
  const Row rows[] = {{"certificate for another host", wrongName},
                      {"CA not trusted", untrusted},
                      {"host named only by the common name", byCommonName}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DirectTransport transport(row.options);
    try {
      send(transport, requestFor(apiURL("/api/v1/me")));
      ADD_FAILURE() << "accepted";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.reason(), TransportError::Reason::untrustedServer) << e.what();
    }
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(commonNameOnly.seen().empty());
}

TEST_F(DirectTransportTest, StalledOrEndlessTransferTimesOut) {
  struct Row {
    std::string path;
    std::chrono::milliseconds requestTimeout;
    std::chrono::milliseconds resourceTimeout;
  };
  const Row rows[] = {
      {"/api/v1/stall", 800ms, 60s},    // nothing arrives
      {"/api/v1/trickle", 60s, 800ms},  // data keeps arriving, but the transfer never ends
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto o = options();
    o.requestTimeout = row.requestTimeout;
    o.resourceTimeout = row.resourceTimeout;
    DirectTransport transport(o);
    const auto start = std::chrono::steady_clock::now();
    try {
      send(transport, requestFor(apiURL(row.path)));
      ADD_FAILURE() << "no time-out";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.reason(), TransportError::Reason::timedOut) << e.what();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Far below the other time-out, with room for a loaded machine under a sanitizer.
    EXPECT_GE(elapsed, 700ms);
    EXPECT_LT(elapsed, kPatience);
  }
}

TEST_F(DirectTransportTest, CancellingTheCallerAbortsAtOnceAndLeavesTheTransportUsable) {
  DirectTransport transport(options());
  TaskHandle<HTTPResponse> handle =
      spawn(loop_, transport.send(requestFor(apiURL("/api/v1/stall"))));
  onStall([&handle] { handle.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(runBlocking(loop_, handle.value()), CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);

  const auto response = send(transport, requestFor(apiURL("/api/v1/me")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(text(response.body), R"({"ok":true})");
}

TEST_F(DirectTransportTest, CallerCancelledBeforeSendingSendsNothing) {
  DirectTransport transport(options());
  TaskHandle<HTTPResponse> handle = spawn(loop_, transport.send(requestFor(apiURL("/api/v1/me"))));
  handle.cancel();
  EXPECT_THROW(runBlocking(loop_, handle.value()), CancellationError);
  EXPECT_TRUE(seen().empty());
}

TEST_F(DirectTransportTest, DestroyingTheTransportFailsTheTransfersInFlight) {
  std::optional<DirectTransport> transport(std::in_place, options());
  TaskHandle<HTTPResponse> handle =
      spawn(loop_, transport->send(requestFor(apiURL("/api/v1/stall"))));
  // The owner drops it on its own thread, as the application would.
  onStall([this, &transport] { loop_.post([&transport] { transport.reset(); }); });
  const auto start = std::chrono::steady_clock::now();
  try {
    runBlocking(loop_, handle.value());
    ADD_FAILURE() << "a transfer outlived its transport";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.reason(), TransportError::Reason::closed);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

TEST_F(DirectTransportTest, ManyRequestsInFlightAtOnce) {
  DirectTransport transport(options());
  std::vector<TaskHandle<HTTPResponse>> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(spawn(loop_, transport.send(requestFor(apiURL("/api/v1/bytes/100000")))));
  }
  auto all = [](std::vector<TaskHandle<HTTPResponse>> hs) -> Task<std::size_t> {
    std::size_t total = 0;
    for (auto& h : hs) total += (co_await h.value()).body.size();
    co_return total;
  };
  EXPECT_EQ(runBlocking(loop_, all(handles)), 600'000u);
}

// libcurl reads SSLKEYLOGFILE (and creates the file) once, when it is first set up, so it is set
// before any test runs; the file goes when the process ends.
const std::filesystem::path& keyLogFile() {
  struct KeyLogFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("vz-keylog-" + std::to_string(::getpid()) + ".txt");
    KeyLogFile() { setenv("SSLKEYLOGFILE", path.c_str(), 1); }
    ~KeyLogFile() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  };
  static const KeyLogFile file;
  return file.path;
}
[[maybe_unused]] const bool kKeyLogFileSet = !keyLogFile().empty();

std::uintmax_t keyLogSize() {
  std::error_code ignored;
  const auto size = std::filesystem::file_size(keyLogFile(), ignored);
  return ignored ? 0 : size;
}

TEST_F(DirectTransportTest, TLSSecretsAreLoggedOnlyWhereADevelopmentBuildAllowsIt) {
  {
    DirectTransport transport(options());  // as a release build, whatever the environment says
    EXPECT_EQ(send(transport, requestFor(apiURL("/api/v1/me"))).status, 200);
  }
  EXPECT_EQ(keyLogSize(), 0u) << "key material written to " << keyLogFile();
#ifndef VZ_RELEASE_BUILD
  // The check above can see a key log: a development build that allows one writes it.
  auto allowed = options();
  allowed.keyLogAllowed = true;
  {
    DirectTransport transport(allowed);
    EXPECT_EQ(send(transport, requestFor(apiURL("/api/v1/me"))).status, 200);
  }
  EXPECT_GT(keyLogSize(), 0u);
#endif
}

#ifndef VZ_RELEASE_BUILD
TEST(DirectTransportOptionsTest, DevelopmentOverridesComeFromTheEnvironment) {
  setenv("VUDEDAREZOR_CONNECT_TO", "a.test:443:127.0.0.1:1,,b.test:443:127.0.0.1:2", 1);
  setenv("VUDEDAREZOR_CA_FILE", "/tmp/ca.pem", 1);
  const auto o = DirectTransport::Options::fromEnvironment();
  unsetenv("VUDEDAREZOR_CONNECT_TO");
  unsetenv("VUDEDAREZOR_CA_FILE");
  EXPECT_EQ(o.connectTo,
            (std::vector<std::string>{"a.test:443:127.0.0.1:1", "b.test:443:127.0.0.1:2"}));
  EXPECT_EQ(o.extraCAFile, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(o.requestTimeout, 15s);
  EXPECT_EQ(o.resourceTimeout, 20s);
  EXPECT_TRUE(o.keyLogAllowed);
}
#endif

}  // namespace
}  // namespace vz
