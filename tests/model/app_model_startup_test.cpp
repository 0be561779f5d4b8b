// Start-up, account loading and the preview mode.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/model/app_model.h"
#include "core/client_error.h"
#include "core/json.h"
#include "tests/model/model_fakes.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using Phase = AppModel::Phase;

// The secret-store key the model must derive as accountKey for the fake account; a record stored
// here is read during account load.
constexpr const char* kAccount = "installation:https://api.vudedarezor.test:user-1";
constexpr const char* kConnectionID = "7A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// Replaces the real monitor loop: counts that a monitor was started and ends at once.
Task<> idleLoop(int* started, std::shared_ptr<AppModel>, UUID) {
  ++*started;
  co_return;
}

// Only the attempt varies between records; device ID "D-1" matches the resumed connection's
// deviceId below.
Installation recordWith(std::optional<Attempt> attempt) {
  return Installation{Bytes(32, 3), RegisterDevice("n", "LINUX", "k", "v"), "R", std::string("D-1"),
                      std::move(attempt)};
}

class AppModelStartupTest : public test::ModelTest {
 protected:
  AppModelStartupTest() {
    // makeModel builds a new model, so tests that call it must install this counting loop again,
    // as the loop at 706 does.
    model->monitorLoop = [this](std::shared_ptr<AppModel> m, UUID e) {
      return idleLoop(&monitorsStarted, std::move(m), e);
    };
  }

  // Replaces every stored item with this one encoded record.
  void storeRecord(const Installation& record) {
    store->setItems({{kAccount, JSON::makeEncoder().encodeBytes(record)}});
  }

  int monitorsStarted = 0;
};

TEST_F(AppModelStartupTest, WithoutASavedSignInNothingIsLoadedAndAnActiveTunnelIsStopped) {
  // Without a saved sign-in the tunnel is reloaded, and stopped only when it was active. No API
  // request is made.
  for (const bool active : {false, true}) {
    makeModel();
    tunnel->calls.clear();
    tunnel->active = active;
    model->start();
    executor.runUntilIdle();

    EXPECT_EQ(*model->phase, Phase::signedOut);
    const std::vector<std::string> expected =
        active ? std::vector<std::string>{"reload", "stop"} : std::vector<std::string>{"reload"};
    EXPECT_EQ(tunnel->calls, expected);
    EXPECT_EQ(auth->calls.back(), "restore");
    EXPECT_TRUE(transport->requests.empty());
    EXPECT_FALSE(model->sessionKeepAlive);
    EXPECT_FALSE(*model->busy);
  }
}

TEST_F(AppModelStartupTest, ASavedSignInLoadsTheAccountAndStartsTheKeepAlive) {
  auth->restoreResult = true;
  routeAccount();
  model->start();
  executor.runUntilIdle();

  EXPECT_EQ(*model->phase, Phase::disconnected);
  // The four requests go out in this order; no record is stored, so installation stays empty and
  // no monitor starts.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /api/v1/me", "GET /api/v1/me/access",
                                                      "GET /api/v1/locations",
                                                      "GET /api/v1/billing/subscription"}));
  EXPECT_EQ(model->customer->value().email, "ada@example.test");
  EXPECT_TRUE(model->access->value().allowed);
  EXPECT_EQ(model->locations->size(), 2u);
  EXPECT_EQ(model->subscription->value().plan->name, "Tavix");
  EXPECT_EQ(*model->selectedLocation, "eu");
  EXPECT_EQ(model->accountKey, kAccount);
  EXPECT_FALSE(model->installation.has_value());
  EXPECT_TRUE(model->sessionKeepAlive && !model->sessionKeepAlive.isDone());
  EXPECT_EQ(monitorsStarted, 0);
  EXPECT_FALSE(*model->busy);
}

TEST_F(AppModelStartupTest, ARecordedConnectionStillInTheTunnelIsResumedAndWatched) {
  auth->restoreResult = true;
  tunnel->active = true;
  routeAccount();
  // The recorded attempt carries a connection ID and the tunnel is active, so start-up fetches
  // that connection and resumes it as connecting.
  storeRecord(recordWith(Attempt{"connect", "K", "us", std::string(kConnectionID), "O"}));
  route(std::string("GET /api/v1/vpn/connections/") + kConnectionID, 200,
        std::string(R"({"id":")") + kConnectionID +
            R"(","deviceId":"D-1","locationId":"us","status":"READY",)"
            R"("leaseExpiresAt":"2020-01-01T00:00:00Z"})");  // not checked here
  model->start();
  executor.runUntilIdle();

  EXPECT_EQ(*model->phase, Phase::connecting);
  ASSERT_TRUE(model->connection.has_value());
  EXPECT_EQ(model->connection->id, kConnectionID);
  // The attempt's location overrides the list's choice.
  EXPECT_EQ(*model->selectedLocation, "us");  // although the list would select "eu"
  EXPECT_EQ(monitorsStarted, 1);
  EXPECT_TRUE(model->sessionKeepAlive && !model->sessionKeepAlive.isDone());
  EXPECT_EQ(model->installation->attempt->connectionID, kConnectionID);
  EXPECT_EQ(tunnel->calls, std::vector<std::string>{"reload"});
}

TEST_F(AppModelStartupTest, AnActiveTunnelWithoutARecordedConnectionIsLeftRunning) {
  struct Case {
    const char* name;
    std::optional<Installation> record;
  };
  // Any record lacking a connection ID (no item, no attempt, or an attempt without one) leaves the
  // active tunnel untouched in disconnected.
  const std::vector<Case> cases{
      {"no item", std::nullopt},
      {"no attempt", recordWith(std::nullopt)},
      {"no connection id", recordWith(Attempt{"connect", "K", "eu"})},
  };
  for (const auto& c : cases) {
    makeModel();
    model->monitorLoop = [this](std::shared_ptr<AppModel> m, UUID e) {
      return idleLoop(&monitorsStarted, std::move(m), e);
    };
    auth->restoreResult = true;
    tunnel->active = true;
    tunnel->calls.clear();
    routeAccount();
    store->setItems({});
    if (c.record) storeRecord(*c.record);
    model->start();
    executor.runUntilIdle();

    EXPECT_EQ(*model->phase, Phase::disconnected) << c.name;
    EXPECT_EQ(tunnel->calls, std::vector<std::string>{"reload"}) << c.name;
    EXPECT_EQ(monitorsStarted, 0) << c.name;
    EXPECT_TRUE(tunnel->active) << c.name;
  }
}

TEST_F(AppModelStartupTest, AFailureAfterTheCustomerIsPublishedEndsDisconnected) {
  auth->restoreResult = true;
  // With no subject the account key cannot be formed. The failure comes after the customer is
  // published, so the customer stays but no key or keep-alive follows.
  auth->subjectValue.reset();
  routeAccount();
  model->start();
  executor.runUntilIdle();

  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_EQ(model->errorKey.get(), "signInRequired");
  EXPECT_TRUE(model->customer->has_value());
  EXPECT_FALSE(model->accountKey.has_value());
  EXPECT_FALSE(model->sessionKeepAlive);
}

TEST_F(AppModelStartupTest, AnUnreadableRecordFailsTheStartUp) {
  auth->restoreResult = true;
  routeAccount();
  // An empty JSON object does not decode as an Installation; the decode failure shows as the
  // generic networkError.
  store->setItems({{kAccount, Bytes{'{', '}'}}});
  model->start();
  executor.runUntilIdle();
  EXPECT_EQ(model->errorKey.get(), "networkError");
  EXPECT_EQ(*model->phase, Phase::disconnected);
  EXPECT_FALSE(model->installation.has_value());
}

TEST_F(AppModelStartupTest, AFailingSubscriptionRequestMeansNoPlan) {
  // The same model runs both rounds. The preset subscription shows that both a 404 and a network
  // failure clear the plan, while the load itself still succeeds.
  for (const bool network : {false, true}) {
    routeAccount();
    if (network) {
      routeFailure("GET /api/v1/billing/subscription",
                   std::make_exception_ptr(std::runtime_error("connection reset")));
    } else {
      route("GET /api/v1/billing/subscription", 404, test::problemJSON("NOT_FOUND", "r"));
    }
    model->subscription = Subscription{"active"};
    const auto handle = spawn(executor, model->loadAccount());
    executor.runUntilIdle();
    EXPECT_NO_THROW(handle.result()) << network;
    EXPECT_FALSE(model->subscription->has_value()) << network;
    EXPECT_TRUE(model->customer->has_value()) << network;
  }
}

TEST_F(AppModelStartupTest, NothingIsPublishedBeforeAllFourRequestsAreDone) {
  routeAccount();
  transport->latency = 1s;
  int announcements = 0;
  auto watch = model->objectWillChange.subscribe([&] { ++announcements; });
  const auto handle = spawn(executor, model->loadAccount());
  // With 1 s per request, all four have been sent by 3.5 s but nothing is announced. Customer,
  // access, locations and plan are published together only once the last reply arrives.
  executor.advance(3500ms);
  EXPECT_EQ(transport->requests.size(), 4u);
  EXPECT_EQ(announcements, 0);
  executor.advance(1s);
  EXPECT_TRUE(handle.isDone());
  EXPECT_GT(announcements, 0);
}

TEST_F(AppModelStartupTest, ACancelledLoadPublishesNothing) {
  routeAccount();
  transport->latency = 1s;
  // perform runs the load as the model's work; cancelling it mid-load publishes nothing, shows no
  // error and clears busy.
  model->perform([this] { return model->loadAccount(); });
  executor.advance(3500ms);
  model->work.cancel();
  executor.advance(2s);
  EXPECT_FALSE(model->customer->has_value());
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_FALSE(*model->busy);
}

TEST_F(AppModelStartupTest, TheSelectionSurvivesWhileItsLocationStaysUsable) {
  const std::string eu = test::locationJSON("eu", true, true);
  struct Case {
    const char* name;
    std::string current;
    std::string list;
    std::string expected;
  };
  // The current selection is kept while any entry with its ID is usable, even if not first.
  // Otherwise the first usable location is chosen, or none when no location is usable.
  const std::vector<Case> cases{
      {"kept although not first", "us", "[" + eu + "," + test::locationJSON("us", true, true) + "]",
       "us"},
      {"unavailable now", "us", "[" + eu + "," + test::locationJSON("us", true, false) + "]", "eu"},
      {"no longer allowed", "us", "[" + test::locationJSON("us", false, true) + "," + eu + "]",
       "eu"},
      {"nothing usable", "eu",
       "[" + test::locationJSON("eu", false, true) + "," + test::locationJSON("us", true, false) +
           "]",
       ""},
      {"empty list", "eu", "[]", ""},
      {"nothing chosen yet", "", "[" + test::locationJSON("us", true, true) + "," + eu + "]", "us"},
      {"same id twice", "us",
       "[" + eu + "," + test::locationJSON("us", false, false) + "," +
           test::locationJSON("us", true, true) + "]",
       "us"},
  };
  for (const auto& c : cases) {
    routeAccount();
    route("GET /api/v1/locations", 200, c.list);
    model->selectedLocation = c.current;
    const auto handle = spawn(executor, model->loadAccount());
    executor.runUntilIdle();
    ASSERT_NO_THROW(handle.result()) << c.name;
    EXPECT_EQ(*model->selectedLocation, c.expected) << c.name;
  }
}

// A stored record replaces the in-memory one. When the item is gone, the in-memory record stays
// instead of being cleared.
TEST_F(AppModelStartupTest, AStoredRecordIsReadAndAMissingOneKeepsTheRecordInMemory) {
  routeAccount();
  const auto record = recordWith(Attempt{"switch", "K", "eu"});
  storeRecord(record);
  auto handle = spawn(executor, model->loadAccount());
  executor.runUntilIdle();
  ASSERT_NO_THROW(handle.result());
  EXPECT_EQ(model->installation, record);

  store->setItems({});
  handle = spawn(executor, model->loadAccount());
  executor.runUntilIdle();
  EXPECT_EQ(model->installation, record);
}

struct PreviewCase {
  const char* name;
  std::vector<std::string> flags;
  Phase phase;
  bool customer;
  std::optional<bool> allowed;
  std::string subscriptionStatus;
  // Expected received byte count; a non-zero value also means sent should read 895,000.
  std::uint64_t received;
};

class AppModelPreviewTest : public test::ModelTest {};

TEST_F(AppModelPreviewTest, EachFlagCombinationFillsItsFixtures) {
  // --no-plan denies access and sets the status to "none". --welcome keeps the sign-in screen
  // without customer or access, but does not undo the traffic numbers of --connected.
  const std::vector<PreviewCase> cases{
      {"plain", {}, Phase::disconnected, true, true, "active", 0},
      {"no plan", {"--no-plan"}, Phase::disconnected, true, false, "none", 0},
      {"connected", {"--connected"}, Phase::connected, true, true, "active", 4'308'000},
      {"no plan connected",
       {"--no-plan", "--connected"},
       Phase::connected,
       true,
       false,
       "none",
       4'308'000},
      {"welcome", {"--welcome"}, Phase::signedOut, false, std::nullopt, "active", 0},
      {"welcome wins",
       {"--connected", "--welcome"},
       Phase::signedOut,
       false,
       std::nullopt,
       "active",
       4'308'000},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{"vudedarezor", "--preview"};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    makeModel(arguments);
    model->start();

    EXPECT_EQ(*model->phase, c.phase) << c.name;
    EXPECT_EQ(model->customer->has_value(), c.customer) << c.name;
    EXPECT_EQ(
        model->access->has_value() ? std::optional(model->access->value().allowed) : std::nullopt,
        c.allowed)
        << c.name;
    EXPECT_EQ(model->subscription->value().status, c.subscriptionStatus) << c.name;
    EXPECT_EQ(*model->received, c.received) << c.name;
    EXPECT_EQ(*model->sent, c.received ? 895'000u : 0u) << c.name;
    ASSERT_EQ(model->locations->size(), 2u) << c.name;
    EXPECT_EQ(model->locations->at(1).name, "United States") << c.name;
    EXPECT_EQ(*model->selectedLocation, "eu") << c.name;
    EXPECT_FALSE(*model->busy) << c.name;
    EXPECT_FALSE(model->work) << c.name;
  }
  // Preview never reaches tunnel, auth, transport or the secret store in any case.
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(auth->calls.empty());
  EXPECT_TRUE(transport->requests.empty());
  EXPECT_EQ(store->writeCount(), 0);
}

TEST_F(AppModelPreviewTest, ThePlanIsPaidForAnotherDayFromNow) {
  makeModel({"vudedarezor", "--preview"});
  model->start();
  const auto& subscription = model->subscription->value();
  EXPECT_EQ(subscription.plan->name, "VudedareZOR Tavix");
  // The preview plan is paid exactly 24 h past the executor's wall clock, so it counts as active
  // now.
  EXPECT_EQ(subscription.paidUntil, executor.wallNow() + 24h);
  EXPECT_EQ(subscription.activePlanName(executor.wallNow()), "VudedareZOR Tavix");
}

TEST_F(AppModelPreviewTest, TheLanguageArgumentIsTakenUnchangedAndNeverStored) {
  defaults->strings["language"] = "es";
  // Only the first --language value is used, taking precedence over the saved "es". A trailing
  // --language without a value is ignored, and the saved choice applies. Neither run writes the
  // defaults.
  makeModel({"vudedarezor", "--preview", "--language", "de", "--language", "fr"});
  model->start();
  EXPECT_EQ(*model->language, "de");

  makeModel({"vudedarezor", "--preview", "--language"});
  model->start();
  EXPECT_EQ(*model->language, "es");
  EXPECT_EQ(defaults->writes, 0);
}

}  // namespace
}  // namespace vz
