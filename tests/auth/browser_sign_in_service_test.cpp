// The browser sign-in end to end against the simulated service: the registration page (with
// its auto-login) in a real headless Chromium, or in a scripted HTTP client, redirecting to the
// session's loopback listener; the code exchange and the key set over real HTTPS.
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/auth/authentication.h"
#include "core/async/sleep.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "tests/auth/sim_fixture.h"
#include "tests/support/in_memory_secret_store.h"

extern char** environ;

namespace vz {
namespace {

using namespace std::chrono_literals;

// The exact page the session's loopback listener serves after the redirect. The scripted tests
// compare the final body to it byte for byte, on a completed sign-in and on a refusal alike. The
// Chromium test looks for its text in the dumped DOM.
constexpr char kCompletePage[] =
    "<html><body>Authorization complete.<br> Return to the app.</body></html>";

// The libcurl write callback appends each chunk to the std::string given as CURLOPT_WRITEDATA. It
// returns the whole size*count, because returning less makes libcurl abort the transfer with a
// write error.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A browser without a browser: follows the authorization address and its redirects with
// libcurl on a thread of its own, trusting only the simulator's CA.
class ScriptedBrowser final : public URLOpener {
 public:
  // Holds the fixture by reference, so the fixture must outlive the browser; visit reads the
  // connect-to list and the CA file from it.
  explicit ScriptedBrowser(testing::SimFixture& sim) : sim_(sim) {}
  ~ScriptedBrowser() override {
    if (thread_.joinable()) thread_.join();
  }

  // Returns true at once and visits on a thread of its own, so the session can keep waiting on its
  // listener. The test must call join before it reads status, finalURL or body.
  bool open(const URL& url) override {
    thread_ = std::thread([this, address = url.absoluteString()] { visit(address); });
    return true;
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // Written only by the visit thread and read only after join, which orders the writes before the
  // reads. If the transfer fails, status stays 0 and finalURL stays empty, while body may hold
  // whatever arrived.
  long status = 0;
  std::string finalURL;
  std::string body;

 private:
  void visit(const std::string& address) {
    CURL* curl = curl_easy_init();
    curl_slist* connectTo = nullptr;
    // connectTo() is a comma-separated list, and each entry becomes one CURLOPT_CONNECT_TO
    // mapping. The service's host names then reach the simulator's loopback port, while the URL
    // and the TLS name stay as the client sees them.
    std::stringstream entries(sim_.sim().connectTo());
    for (std::string entry; std::getline(entries, entry, ',');) {
      connectTo = curl_slist_append(connectTo, entry.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_CAINFO, sim_.sim().caFile().c_str());
    // Follows at most 5 redirects, so the effective URL ends at the loopback callback reached from
    // the authorization page. The 30 s timeout ends a stuck page well before the sign-in's 60 s
    // watchdog.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      char* last = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
      if (last) finalURL = last;
    }
    curl_slist_free_all(connectTo);
    curl_easy_cleanup(curl);
  }

  testing::SimFixture& sim_;
  std::thread thread_;
};

// The path of `program` in PATH, or empty.
std::string findProgram(const std::string& program) {
  // Splits PATH on ':' and returns the first dir/program that is executable. An unset PATH
  // searches nothing and yields an empty string, which makes the Chromium test skip.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// base64 of the SHA-256 of the simulator's server key (its SubjectPublicKeyInfo), which is how
// Chromium names the one certificate it may accept without a trusted chain.
std::string serverKeyPin(int port) {
  // The context sets no verification, so the handshake completes even though the simulator's CA is
  // unknown here; only the key is read from it.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_ssl_connect(context);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  BIO_set_conn_hostname(bio, target.c_str());
  SSL* ssl = nullptr;
  BIO_get_ssl(bio, &ssl);
  // The identity host goes out as SNI, so the simulator presents the certificate Chromium will get
  // for that host.
  SSL_set_tlsext_host_name(ssl, Environment::identityHost().c_str());
  std::string pin;
  // If the handshake or the certificate fetch fails, the pin stays empty and open refuses to start
  // Chromium.
  if (BIO_do_handshake(bio) == 1) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      unsigned char* der = nullptr;
      // i2d_PUBKEY allocates der with the DER SubjectPublicKeyInfo. Its SHA-256 is 32 bytes, and
      // base64 of 32 bytes is 44 characters plus a NUL, which fits in the 64-byte buffer.
      const int size = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
      unsigned char digest[32];
      unsigned int length = 0;
      EVP_Digest(der, static_cast<size_t>(size), digest, &length, EVP_sha256(), nullptr);
      unsigned char text[64];
      const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
      pin.assign(reinterpret_cast<char*>(text), static_cast<size_t>(n));
      OPENSSL_free(der);
      X509_free(cert);
    }
  }
  BIO_free_all(bio);
  SSL_CTX_free(context);
  return pin;
}

// Starts headless Chromium on the address with a throwaway profile, the identity host sent to
// the simulator and only the simulator's key accepted without a trusted chain. It dumps the
// final page's DOM to a file and exits.
class HeadlessChromium final : public URLOpener {
 public:
  HeadlessChromium(std::string program, testing::SimFixture& sim)
      : program_(std::move(program)), sim_(sim) {}
  ~HeadlessChromium() override { stop(); }

  bool open(const URL& url) override {
    const std::string pin = serverKeyPin(sim_.sim().port());
    if (pin.empty()) return false;
    const auto profile = sim_.dir() / "chromium-profile";
    dumpFile_ = sim_.dir() / "chromium-dom.html";
    const std::vector<std::string> args = {
        program_,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--no-first-run",
        "--password-store=basic",
        "--user-data-dir=" + profile.string(),
        "--host-resolver-rules=MAP " + Environment::identityHost() +
            " 127.0.0.1:" + std::to_string(sim_.sim().port()) + ", EXCLUDE 127.0.0.1",
        "--ignore-certificate-errors-spki-list=" + pin,
        "--dump-dom",
        url.absoluteString()};
    // argv points into the strings of args, so args must stay alive until posix_spawn returns; the
    // const_cast only fits posix_spawn's signature.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Chromium's stdout (fd 1) goes to the dump file that waitForDump reads, and its stderr (fd 2)
    // goes to chromium.log, which log() tails.
    posix_spawn_file_actions_addopen(&actions, 1, dumpFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string log = (sim_.dir() / "chromium.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn does not search PATH, hence the full path from findProgram. On success pid_
    // holds the child for waitForDump and stop.
    const int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }

  /// Waits (at most `limit`) for Chromium to exit and returns the DOM it dumped.
  std::string waitForDump(std::chrono::seconds limit) {
    // Polls waitpid with WNOHANG every 50 ms, and a reaped child sets pid_ to 0 so stop does
    // nothing. If the limit passes first, stop kills the child, and the dump is still read,
    // possibly partial or empty.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
      std::this_thread::sleep_for(50ms);
    }
    stop();
    std::ifstream file(dumpFile_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::string log() const {
    std::ifstream file(sim_.dir() / "chromium.log");
    std::string text(std::istreambuf_iterator<char>(file), {});
    // Keeps failure messages short by returning only the tail: a 5000-character log yields its
    // last 2000 characters, from offset 3000.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

 private:
  // SIGKILL followed by a blocking waitpid reaps the child so no zombie remains. The destructor
  // calls this too.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  std::string program_;
  testing::SimFixture& sim_;
  std::filesystem::path dumpFile_;
  pid_t pid_ = 0;
};

// After the limit it cancels the pending browser sign-in, so a redirect that never arrives cannot
// block signIn forever.
Task<> cancelAfter(std::shared_ptr<Authentication> auth, std::chrono::seconds limit) {
  co_await sleep(limit);
  auth->cancelBrowserSignIn();
}

// Swallows only CancellationError, which is how a watchdog cancelled before it fires ends; any
// other error still propagates.
Task<> waitFor(TaskHandle<> handle) {
  try {
    co_await handle.value();
  } catch (const CancellationError&) {
  }
}

class BrowserSignInServiceTest : public ::testing::Test {
 protected:
  // Takes the simulator's state mutex because the simulator serves requests on its own threads.
  // The tests pass an email for a completed sign-in, and an empty email with an error code for a
  // refusal.
  void autoLogin(const std::string& email, const std::string& error = "") {
    std::lock_guard lock(sim.sim().state().mutex);
    sim.sim().state().faults.autoLoginEmail = email;
    sim.sim().state().faults.autoLoginError = error;
  }

  // Runs the browser sign-in with `browser`, cancelled if it has not ended within 60 s.
  std::exception_ptr signIn(std::shared_ptr<URLOpener> browser) {
    // Each call replaces auth. The sign-in's error is caught and returned rather than thrown, so
    // the caller can join or reap its browser first.
    auth = Authentication::make(*transport, store, {std::move(browser), sim.makeTransport()});
    auto watchdog = spawn(loop, cancelAfter(auth, 60s));
    std::exception_ptr error;
    try {
      runBlocking(loop, auth->registerWithBrowser(true));
    } catch (...) {
      error = std::current_exception();
    }
    // The watchdog is cancelled and awaited whatever the outcome, so its timer cannot outlive the
    // sign-in and cancel something later.
    watchdog.cancel();
    runBlocking(loop, waitFor(watchdog));
    return error;
  }

  // After a successful sign-in: the session is the account's and ends at the end-session page.
  void expectSignedInAndEndSession() {
    ASSERT_TRUE(auth->credentials().has_value());
    EXPECT_EQ(auth->subject(), sim.accountID("active@example.test"));
    EXPECT_EQ(auth->credentials()->browserSession, true);
    EXPECT_THAT(bodyOf(store->items().at("credentials")),
                ::testing::HasSubstr("\"browserSession\":true"));
    // Fetching the end-session address over real HTTPS should end the server session. The forced
    // refresh that follows must then fail with signInRequired.
    const auto end = auth->endSessionURL();
    ASSERT_TRUE(end.has_value());
    URLRequest request;
    request.url = *end;
    EXPECT_EQ(runBlocking(loop, transport->send(request)).status, 200);
    // The server ended the session: its refresh token no longer works.
    try {
      runBlocking(loop, auth->accessToken(true));
      ADD_FAILURE() << "the refresh succeeded after the end of the session";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.errorCase(), ClientError::signInRequired);
    }
  }

  static std::string bodyOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  // Declared first, so sim is built before transport (makeTransport reads it) and destroyed after
  // auth, store and transport.
  testing::SimFixture sim{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  EventLoop loop;
  std::shared_ptr<DirectTransport> transport = sim.makeTransport();
  std::shared_ptr<InMemorySecretStore> store = std::make_shared<InMemorySecretStore>();
  std::shared_ptr<Authentication> auth;
};

TEST_F(BrowserSignInServiceTest, ScriptedBrowserCompletesTheRegistrationFlow) {
  autoLogin("active@example.test");
  auto browser = std::make_shared<ScriptedBrowser>(sim);
  const auto error = signIn(browser);
  browser->join();
  if (error) std::rethrow_exception(error);
  EXPECT_EQ(browser->status, 200);
  // rfind(prefix, 0) == 0 is a starts-with test: the browser must end on the loopback callback
  // carrying a code.
  EXPECT_EQ(browser->finalURL.rfind("http://127.0.0.1:43821/callback?code=", 0), 0u);
  EXPECT_EQ(browser->body, kCompletePage);
  expectSignedInAndEndSession();
}

TEST_F(BrowserSignInServiceTest, ScriptedBrowserRefusedByTheServerEndsTheFlow) {
  autoLogin("", "access_denied");
  auto browser = std::make_shared<ScriptedBrowser>(sim);
  const auto error = signIn(browser);
  browser->join();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const OAuthError& e) {
    EXPECT_EQ(e.kind(), OAuthError::Kind::serverError);
    EXPECT_STREQ(e.what(), "serverError: access_denied");
  }
  // Even a refused flow ends on the completion page, and no credentials remain.
  EXPECT_EQ(browser->body, kCompletePage);
  EXPECT_FALSE(auth->credentials().has_value());
  EXPECT_FALSE(auth->browserSignInPending());
}

TEST_F(BrowserSignInServiceTest, HeadlessChromiumCompletesTheRegistrationFlow) {
  const std::string program = findProgram("chromium");
  if (program.empty()) {
    GTEST_SKIP() << "chromium is not installed (tools/dev/install-deps.sh installs it)";
  }
  autoLogin("active@example.test");
  auto browser = std::make_shared<HeadlessChromium>(program, sim);
  const auto error = signIn(browser);
  // Waits only after signIn has returned, so the dump holds the loopback page. The Chromium log is
  // attached to any failure.
  const std::string dom = browser->waitForDump(30s);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      FAIL() << "browser sign-in failed: " << e.what() << "\nchromium log:\n" << browser->log();
    }
  }
  EXPECT_THAT(dom, ::testing::HasSubstr("Authorization complete.<br> Return to the app."))
      << browser->log();
  expectSignedInAndEndSession();
}

}  // namespace
}  // namespace vz
