// Sign-in actions, the session keep-alive, error presentation and the localized texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "app/model/app_model.h"
#include "core/api_client.h"
#include "core/async/sleep.h"
#include "core/client_error.h"
#include "core/http_failure.h"
#include "tests/model/model_fakes.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using Phase = AppModel::Phase;

// Spanish has no DEVICE_REVOKED entry, which lets tests check the fallback when a problem code is
// untranslated in the current language.
const std::map<std::string, std::map<std::string, std::string>> kTables{
    {"en", {{"connect", "Connect"}, {"DEVICE_REVOKED", "This device was removed."}}},
    {"de", {{"connect", "Verbinden"}, {"DEVICE_REVOKED", "Gerät entfernt."}}},
    {"es", {{"connect", "Conectar"}}},
};

class AppModelSessionTest : public test::ModelTest {
 protected:
  int countOf(const std::vector<std::string>& calls, const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  // Counts only the access reads, which the keep-alive makes on every pass.
  int accessRequests() const {
    const auto lines = requestLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "GET /api/v1/me/access"));
  }
};

// The phase changes to signingIn synchronously, before any queued work runs. The four requests are
// the account load: customer, access, locations and subscription.
TEST_F(AppModelSessionTest, PasswordSignInLoadsTheAccountAndStartsTheKeepAlive) {
  routeAccount();
  model->signIn("ada@example.test", "secret", "", true);
  EXPECT_EQ(*model->phase, Phase::signingIn);
  executor.runUntilIdle();

  // The recorded call lists username, the empty third argument (hence two spaces) and the remember
  // flag.
  EXPECT_EQ(auth->calls.front(), "signIn ada@example.test  true");
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_EQ(requestLines().size(), 4u);
  EXPECT_TRUE(model->sessionKeepAlive && !model->sessionKeepAlive.isDone());
  EXPECT_FALSE(*model->busy);
}

TEST_F(AppModelSessionTest, BrowserSignInRegistersThenLoadsTheAccount) {
  routeAccount();
  model->signInWithBrowser(false);
  EXPECT_EQ(*model->phase, Phase::signingIn);
  executor.runUntilIdle();
  EXPECT_EQ(auth->calls.front(), "register false");
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_TRUE(model->customer->has_value());
}

// A failing sign-in reaches no API endpoint. The error's case name becomes errorKey and the
// sign-in screen returns.
TEST_F(AppModelSessionTest, AFailedSignInShowsItsCaseAndReturnsToTheSignInScreen) {
  auth->errors["signIn"] = std::make_exception_ptr(ClientError(ClientError::invalidCredentials));
  model->signIn("ada@example.test", "wrong", "", false);
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::signedOut);
  EXPECT_EQ(model->errorKey.get(), "invalidCredentials");
  EXPECT_TRUE(transport->requests.empty());
}

// With busy set, both sign-in actions return at once: no auth call and no phase change.
TEST_F(AppModelSessionTest, SignInWhileBusyDoesNothing) {
  model->busy = true;
  model->phase = Phase::connecting;
  model->signIn("a", "b", "", true);
  model->signInWithBrowser(true);
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::connecting);
  EXPECT_TRUE(auth->calls.empty());
}

// In preview, signIn refills the fixtures synchronously, which puts back the two locations cleared
// just before. Browser sign-in does nothing, and neither action touches auth, transport or phase.
TEST_F(AppModelSessionTest, SignInInPreviewReappliesTheFixturesAndBrowserSignInDoesNothing) {
  makeModel({"vudedarezor", "--preview", "--welcome"});
  model->start();
  model->locations = std::vector<Location>{};
  model->signIn("a", "b", "", true);
  EXPECT_EQ(*model->phase, Phase::signedOut);  // the sign-in screen stays
  EXPECT_EQ(model->locations->size(), 2u);
  model->signInWithBrowser(true);
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::signedOut);
  EXPECT_TRUE(auth->calls.empty());
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(AppModelSessionTest, ASignInCancelledAfterTheServerAcceptedLoadsNoAccount) {
  routeAccount();
  // Cancels after the identity provider accepted but before any account request. No account may
  // load and no keep-alive may start.
  auth->onSignedIn = [this] { model->cancelSignIn(); };
  model->signIn("ada@example.test", "secret", "", true);
  executor.runUntilIdle();

  EXPECT_TRUE(transport->requests.empty());
  EXPECT_EQ(*model->phase, Phase::signedOut);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_FALSE(*model->busy);
  EXPECT_FALSE(model->sessionKeepAlive);
}

// Refresh forces a new token (the "true"), reloads all four parts and leaves the phase alone.
// Unlike sign-in, it starts no keep-alive.
TEST_F(AppModelSessionTest, RefreshingForcesATokenRefreshAndKeepsThePhase) {
  routeAccount();
  model->phase = Phase::disconnected;
  model->refreshAccount();
  executor.runUntilIdle();
  EXPECT_EQ(auth->calls.front(), "accessToken true");
  EXPECT_EQ(requestLines().size(), 4u);
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_FALSE(model->sessionKeepAlive);
}

// With the tunnel up, a failed reload blocks traffic and shows the failure.
TEST_F(AppModelSessionTest, AFailedRefreshWithTheTunnelActiveBlocksTraffic) {
  route("GET /api/v1/me", 503, "");
  tunnel->active = true;
  model->phase = Phase::connected;
  model->refreshAccount();
  executor.runUntilIdle();
  EXPECT_EQ(*model->phase, Phase::blocked);
  EXPECT_EQ(tunnel->calls, std::vector<std::string>{"block"});
  EXPECT_EQ(model->errorKey.get(), "requestFailed");
}

TEST_F(AppModelSessionTest, RefreshInPreviewDoesNothing) {
  makeModel({"vudedarezor", "--preview"});
  model->refreshAccount();
  executor.runUntilIdle();
  EXPECT_TRUE(auth->calls.empty());
  EXPECT_FALSE(*model->busy);
}

// The keep-alive period is 300 s: nothing at 299 s, the first pass at 300 s. A pass forces a token
// refresh and reads only access and subscription.
TEST_F(AppModelSessionTest, KeepAlivePassRefreshesTokensAndRereadsAccessAndPlan) {
  routeAccount();
  route("GET /api/v1/me/access", 200, test::accessJSON(true));
  model->startSessionKeepAlive();
  executor.advance(299s);
  EXPECT_TRUE(transport->requests.empty());
  executor.advance(1s);
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /api/v1/me/access",
                                                      "GET /api/v1/billing/subscription"}));
  EXPECT_EQ(auth->calls.front(), "accessToken true");
  EXPECT_TRUE(model->access->value().allowed);
  EXPECT_EQ(model->subscription->value().status, "active");

  // A failing subscription read on a later pass only drops the plan; no error is shown.
  route("GET /api/v1/billing/subscription", 500, "");
  executor.advance(300s);
  EXPECT_FALSE(model->subscription->has_value());
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
}

TEST_F(AppModelSessionTest, DeniedAccessWhileConnectedBlocksOnEveryPass) {
  route("GET /api/v1/me/access", 200, test::accessJSON(false));
  route("GET /api/v1/billing/subscription", 200, test::subscriptionJSON());
  // The monitor waits in a health request meanwhile.
  test::Gate healthGate;
  tunnel->healthGate = &healthGate;
  model->connection = Connection{"C-1", "D-1", "eu", "READY", executor.wallNow() + 1h};
  tunnel->active = true;
  model->phase = Phase::connected;
  model->startMonitor();
  model->startSessionKeepAlive();
  // Access comes back denied while connected. The keep-alive cancels the monitor, blocks the
  // tunnel and shows accessDenied.
  executor.advance(300s);

  EXPECT_TRUE(model->monitor.isCancelled());
  EXPECT_EQ(*model->phase, Phase::blocked);
  EXPECT_EQ(model->errorKey.get(), "accessDenied");
  EXPECT_FALSE(model->access->value().allowed);
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"health", "block"}));
  // Each later pass blocks again and the loop keeps running.
  executor.advance(300s);
  EXPECT_EQ(tunnel->calls, (std::vector<std::string>{"health", "block", "block"}));
  EXPECT_FALSE(model->sessionKeepAlive.isDone());
}

// With the tunnel down, denied access only updates the access value: no block and no error.
TEST_F(AppModelSessionTest, DeniedAccessWithTheTunnelDownOnlyUpdatesAccess) {
  route("GET /api/v1/me/access", 200, test::accessJSON(false));
  route("GET /api/v1/billing/subscription", 200, test::subscriptionJSON());
  model->phase = Phase::disconnected;
  model->startSessionKeepAlive();
  executor.advance(300s);
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_FALSE(model->access->value().allowed);
  EXPECT_TRUE(tunnel->calls.empty());
}

// A 401, a 403 or a refused token refresh ends the keep-alive loop. The tunnel is blocked only if
// it was active. The 403 case shows requestFailed rather than signInRequired.
TEST_F(AppModelSessionTest, AnEndedSessionStopsTheLoopAndBlocksOnlyAnActiveTunnel) {
  struct Case {
    const char* name;
    bool active;
    std::function<void(test::ModelTest&)> fail;
    std::string key;
  };
  const std::vector<Case> cases{
      {"401 disconnected", false,
       [](test::ModelTest& t) { t.route("GET /api/v1/me/access", 401, ""); }, "signInRequired"},
      {"403 connected", true,
       [](test::ModelTest& t) {
         t.route("GET /api/v1/me/access", 403, test::problemJSON("FORBIDDEN", "r-3"));
       },
       "requestFailed"},
      {"refresh refused", true,
       [](test::ModelTest& t) {
         t.auth->errors["accessToken"] =
             std::make_exception_ptr(ClientError(ClientError::invalidIdentity));
       },
       "invalidIdentity"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh model, and the shared fakes are cleared so earlier cases leave no
    // calls or errors behind.
    makeModel();
    auth->errors.clear();
    tunnel->calls.clear();
    tunnel->active = c.active;
    c.fail(*this);
    model->phase = c.active ? Phase::connected : Phase::disconnected;
    model->startSessionKeepAlive();
    executor.advance(300s);

    EXPECT_EQ(model->errorKey.get(), c.key) << c.name;
    EXPECT_EQ(*model->phase, c.active ? Phase::blocked : Phase::disconnected) << c.name;
    EXPECT_EQ(tunnel->calls.size(), c.active ? 1u : 0u) << c.name;
    EXPECT_TRUE(model->sessionKeepAlive.isDone()) << c.name;
  }
}

// Transient failures (server error, malformed reply, network) are shown but keep the loop going.
// After the failing pass at 300 s, nothing happens by 599 s and the second access read comes at
// 600 s.
TEST_F(AppModelSessionTest, APassingFailureIsShownAndTheNextPassComesAFullPeriodLater) {
  struct Case {
    const char* name;
    std::function<void(test::ModelTest&)> fail;
    std::string key;
    std::optional<std::string> supportID;
  };
  test::TestResources resources(kTables);
  const std::vector<Case> cases{
      {"500 with a translated code",
       [](test::ModelTest& t) {
         // A 500 with a problem body whose code has a translation shows that code and its request
         // ID as the support ID.
         t.route("GET /api/v1/me/access", 500, test::problemJSON("DEVICE_REVOKED", "r-1"));
       },
       "DEVICE_REVOKED", "r-1"},
      {"500 without a problem",
       [](test::ModelTest& t) { t.route("GET /api/v1/me/access", 500, "oops"); }, "requestFailed",
       std::nullopt},
      {"network",
       [](test::ModelTest& t) {
         t.routeFailure("GET /api/v1/me/access",
                        std::make_exception_ptr(std::runtime_error("connection reset")));
       },
       "networkError", std::nullopt},
  };
  for (const auto& c : cases) {
    makeModel();
    transport->requests.clear();
    c.fail(*this);
    model->phase = Phase::disconnected;
    model->startSessionKeepAlive();
    executor.advance(300s);
    EXPECT_EQ(model->errorKey.get(), c.key) << c.name;
    EXPECT_EQ(model->supportID.get(), c.supportID) << c.name;
    EXPECT_EQ(accessRequests(), 1) << c.name;
    executor.advance(299s);
    EXPECT_EQ(accessRequests(), 1) << c.name;
    executor.advance(1s);
    EXPECT_EQ(accessRequests(), 2) << c.name;
    EXPECT_FALSE(model->sessionKeepAlive.isDone()) << c.name;
    EXPECT_EQ(*model->phase, Phase::disconnected) << c.name;
  }
}

TEST_F(AppModelSessionTest, AReplyArrivingAfterTheEpochChangedIsDroppedAndTheLoopEnds) {
  route("GET /api/v1/me/access", 200, test::accessJSON(false));
  // With 1 s latency, the first pass's reply arrives after the epoch is replaced. It is discarded
  // without touching access or errorKey, and the loop ends with no further request.
  transport->latency = 1s;
  model->startSessionKeepAlive();
  executor.advance(300s);
  EXPECT_EQ(transport->requests.size(), 1u);
  model->epoch = UUID::random();
  executor.advance(1s);
  EXPECT_FALSE(model->access->has_value());
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_TRUE(model->sessionKeepAlive.isDone());
  EXPECT_EQ(transport->requests.size(), 1u);
}

// 401 always shows signInRequired but still takes the problem's request ID. Other HTTP failures
// show their code only if the current language has a text for it, else requestFailed. They always
// replace the support ID, even with none. Non-HTTP errors keep the previous support ID.
TEST_F(AppModelSessionTest, ErrorPresentationFollowsItsTable) {
  test::TestResources resources(kTables);
  struct Case {
    const char* name;
    std::exception_ptr error;
    std::string key;
    std::optional<std::string> supportID;
  };
  auto problem = [](std::optional<std::string> code, std::optional<std::string> requestId) {
    return Problem{std::move(code), std::nullopt, std::nullopt, std::move(requestId)};
  };
  const std::vector<Case> cases{
      {"401 with a code", std::make_exception_ptr(HTTPFailure(401, problem("DEVICE_REVOKED", "a"))),
       "signInRequired", "a"},
      {"409 translated code",
       std::make_exception_ptr(HTTPFailure(409, problem("DEVICE_REVOKED", "b"))), "DEVICE_REVOKED",
       "b"},
      {"409 untranslated code", std::make_exception_ptr(HTTPFailure(409, problem("ODD", "c"))),
       "requestFailed", "c"},
      {"problem without code or id",
       std::make_exception_ptr(HTTPFailure(409, problem(std::nullopt, std::nullopt))),
       "requestFailed", std::nullopt},
      {"no problem", std::make_exception_ptr(HTTPFailure(502, std::nullopt)), "requestFailed",
       std::nullopt},
      {"client error keeps the support id",
       std::make_exception_ptr(ClientError(ClientError::cleanupPending)), "cleanupPending",
       "previous"},
      {"anything else", std::make_exception_ptr(std::runtime_error("x")), "networkError",
       "previous"},
      {"cancellation", std::make_exception_ptr(CancellationError()), "networkError", "previous"},
      {"not even an exception", std::make_exception_ptr(42), "networkError", "previous"},
      // A request that could not get its token shows what the failed refresh shows.
      {"no token: refresh answered 502",
       std::make_exception_ptr(
           AccessTokenFailure(std::make_exception_ptr(HTTPFailure(502, std::nullopt)))),
       "requestFailed", std::nullopt},
      {"no token: refresh found no network",
       std::make_exception_ptr(
           AccessTokenFailure(std::make_exception_ptr(std::runtime_error("reset")))),
       "networkError", "previous"},
  };
  for (const auto& c : cases) {
    model->supportID = std::string("previous");
    model->presentError(c.error);
    EXPECT_EQ(model->errorKey.get(), c.key) << c.name;
    EXPECT_EQ(model->supportID.get(), c.supportID) << c.name;
  }

  // The same 409 that showed DEVICE_REVOKED above falls back to requestFailed in Spanish.
  model->language = "es";  // the Spanish table has no entry for the code
  model->presentError(std::make_exception_ptr(HTTPFailure(409, problem("DEVICE_REVOKED", "d"))));
  EXPECT_EQ(model->errorKey.get(), "requestFailed");
}

TEST_F(AppModelSessionTest, TextsComeFromTheChosenLanguagesTableOrReadAsTheirKey) {
  test::TestResources resources(kTables);
  // An unsupported language ("fr") reads from the English table; a key missing from the chosen
  // table reads as the key itself.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"en", "connect", "Connect"},       {"de", "connect", "Verbinden"},
      {"es", "connect", "Conectar"},      {"fr", "connect", "Connect"},  // unsupported: English
      {"de", "missingKey", "missingKey"},
  };
  makeModel({"vudedarezor", "--preview"});
  for (const auto& [language, key, text] : cases) {
    model->language = language;
    EXPECT_EQ(model->localizedText(key), text) << language << " " << key;
  }
}

TEST_F(AppModelSessionTest, WithoutTheLanguageFolderEveryTextReadsAsItsKey) {
  // No German table exists here, so the text reads as its key rather than falling back to English.
  test::TestResources resources({{"en", {{"connect", "Connect"}}}});
  model->language = "de";
  EXPECT_EQ(model->localizedText("connect"), "connect");
}

// Sets the locale variables for one test and puts the previous values back afterwards.
class LocaleEnvironment {
 public:
  // Saves then unsets all four variables, so only LANGUAGE is set for the test; the others cannot
  // outrank it.
  explicit LocaleEnvironment(const std::string& language) {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) previous_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("LANGUAGE", language.c_str(), 1);
  }
  // Restores each variable that was set before and unsets the rest, LANGUAGE included if it had no
  // earlier value.
  ~LocaleEnvironment() {
    for (const char* name : kNames) {
      const auto it = previous_.find(name);
      if (it == previous_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::string> previous_;
};

TEST_F(AppModelSessionTest, TheFirstLanguageIsTheSavedSupportedChoiceElseTheSystemsElseEnglish) {
  struct Case {
    std::optional<std::string> stored;
    std::string system;
    std::string expected;
  };
  // A saved supported choice wins, matched case-insensitively ("ES" gives es). Unsupported or
  // empty saved values ("pt_BR", "-", "") fall through to the system list. The list is
  // colon-separated, and its first supported entry wins ("fr_FR:es_ES" gives es). Otherwise
  // English.
  const std::vector<Case> cases{
      {"de", "en_US", "de"},         {std::nullopt, "fr_FR:es_ES", "es"},
      {std::nullopt, "fr_FR", "en"}, {std::nullopt, "", "en"},
      {"pt_BR", "de_DE", "de"},      {"ES", "de_DE", "es"},
      {"-", "de_DE", "de"},          {"", "de_DE", "de"},
  };
  for (const auto& c : cases) {
    LocaleEnvironment locale(c.system);
    defaults->strings.clear();
    if (c.stored) defaults->strings["language"] = *c.stored;
    makeModel();
    EXPECT_EQ(*model->language, c.expected) << c.stored.value_or("(none)") << " " << c.system;
    // An unusable saved value is left in the defaults, not erased or overwritten.
    EXPECT_EQ(defaults->strings.count("language"), c.stored ? 1u : 0u);  // kept, not erased
  }
}

}  // namespace
}  // namespace vz
