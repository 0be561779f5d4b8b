// The window's views against model states: what is shown, what is enabled, what it says, and
// what the controls ask of the model.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <functional>
#include <optional>

#include "app/ui/qt_executor.h"
#include "tests/ui/ui_fixture.h"

namespace vz {
namespace {

using test::fillSignedIn;
using test::ScriptedSource;
using test::WindowFixture;

struct Expect {
  std::string item;
  std::optional<bool> shown{};
  std::optional<bool> enabled{};
  std::optional<QString> text{};
};

struct ViewCase {
  std::string name;
  bool signedIn;
  std::function<void(ScriptedSource&, Date)> setUp;
  std::vector<Expect> expect;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

Subscription expired(Date now) {
  Subscription s;
  s.status = "active";
  s.plan = Subscription::Plan{"Tavix"};
  s.paidUntil = now - std::chrono::hours(1);
  return s;
}

const std::vector<ViewCase> kViewCases = {
    {"NoCustomerWhileLoadingShowsSignIn",
     false,
     [](auto& s, Date) { s.setPhase("loading"); },
     {{"signInView", true},
      {"accountView", false},
      {"accountButton", false},
      {"signOutButton", false},
      {"errorBanner", false}}},
    {"CustomerWhileSigningOutShowsAccountWithSignOutDisabled",
     true,
     [](auto& s, Date) { s.setPhase("signingOut"); },
     {{"accountView", true},
      {"signInView", false},
      {"signOutButton", true, false},
      {"accountButton", true}}},
    {"AccessNotLoadedShowsNoticeAndDisablesConnect",
     true,
     [](auto& s, Date) { s.setAccess(std::nullopt); },
     {{"accessNotice", true},
      {"accessNoticeTitle", true, {}, "choosePlan"},
      {"connectButton", true, false}}},
    {"UnverifiedEmailAsksForVerification",
     true,
     [](auto& s, Date) {
       auto c = *s.customer();
       c.emailVerified = false;
       s.setCustomer(c);
       s.setAccess(Access{.allowed = false});
     },
     {{"accessNoticeTitle", true, {}, "verifyEmail"}, {"checkAccessButton", true, true}}},
    {"AllowedAccessHidesNoticeAndEnablesConnect",
     true,
     [](auto&, Date) {},
     {{"accessNotice", false},
      {"connectButton", true, true},
      {"disconnectButton", false},
      {"switchLocationButton", false},
      {"phaseProgress", false},
      {"planBadgeTitle", true, {}, "VPN · Tavix"}}},
    {"NoSelectedLocationDisablesConnect",
     true,
     [](auto& s, Date) { s.setSelectedLocation(""); },
     {{"connectButton", true, false}}},
    {"BusyDisablesConnectCheckAccessAndRows",
     true,
     [](auto& s, Date) {
       s.setAccess(Access{.allowed = false});
       s.setBusy(true);
     },
     {{"connectButton", true, false},
      {"checkAccessButton", true, false},
      {"locationRow_eu", true, false},
      {"phaseProgress", true}}},
    {"BlockedShowsDisconnectAndBlockedBody",
     true,
     [](auto& s, Date) { s.setPhase("blocked"); },
     {{"disconnectButton", true, true},
      {"connectButton", false},
      {"phaseExplanation", true, {}, "blockedBody"},
      {"switchLocationButton", false}}},
    {"ConnectedOffersSwitchAndProtectedBody",
     true,
     [](auto& s, Date) { s.setPhase("connected"); },
     {{"switchLocationButton", true, true},
      {"phaseExplanation", true, {}, "protectedBody"},
      {"disconnectButton", true, true},
      {"phaseProgress", false}}},
    {"ReconnectingHidesSwitchAndSpins",
     true,
     [](auto& s, Date) { s.setPhase("reconnecting"); },
     {{"switchLocationButton", false},
      {"phaseProgress", true},
      {"disconnectButton", true, true},
      {"phaseExplanation", true, {}, "disconnectedBody"}}},
    {"MissingSubscriptionShowsOnlyPlanUnavailable",
     true,
     [](auto& s, Date) { s.setSubscription(std::nullopt); },
     {{"planUnavailableText", true}, {"planBadge", false}}},
    {"EndedSubscriptionShowsNoActivePlan",
     true,
     [](auto& s, Date now) { s.setSubscription(expired(now)); },
     {{"planBadgeTitle", true, {}, "noActivePlan"}, {"planUnavailableText", false}}},
    {"LocationsOutsideThePlanOrUnavailableCannotBeChosen",
     true,
     [](auto& s, Date) {
       s.setLocations({Location{.id = "eu", .name = "Europe", .allowed = true, .available = false},
                       Location{.id = "us", .name = "USA", .allowed = false, .available = true},
                       Location{.id = "jp", .name = "Japan", .allowed = true, .available = true}});
     },
     {{"locationRow_eu", true, false},
      {"locationStatus_eu", true, {}, "unavailable"},
      {"checkmark_eu", true},
      {"locationRow_us", true, false},
      {"locationStatus_us", true, {}, "notInPlan"},
      {"locationRow_jp", true, true},
      {"locationStatus_jp", true, {}, "available"},
      {"checkmark_jp", false},
      {"noLocationsText", false}}},
    {"EmptyLocationListSaysSo",
     true,
     [](auto& s, Date) { s.setLocations({}); },
     {{"noLocationsText", true}}},
    {"DeviceUnavailableOffersRegisterAgain",
     true,
     [](auto& s, Date) { s.setErrorKey("deviceUnavailable"); },
     {{"errorBanner", true},
      {"registerAgainButton", true, true},
      {"supportLine", false},
      {"errorText", true, {}, "deviceUnavailable"}}},
    {"RevokedDeviceWhileBusyGreysRegisterAgain",
     true,
     [](auto& s, Date) {
       s.setErrorKey("DEVICE_REVOKED");
       s.setBusy(true);
     },
     {{"registerAgainButton", true, false}}},
    {"OtherErrorsShowTheSupportLineButNoRegisterAgain",
     true,
     [](auto& s, Date) {
       s.setErrorKey("networkError");
       s.setSupportID("req-7");
     },
     {{"registerAgainButton", false}, {"supportLine", true, {}, "supportID: req-7"}}},
    {"BusySignInShowsProgressAndCancelOnlyWhileSigningIn",
     false,
     [](auto& s, Date) {
       s.setPhase("signingIn");
       s.setBusy(true);
     },
     {{"signInProgress", true},
      {"signInPhaseText", true, {}, "signingIn"},
      {"cancelSignInButton", true},
      {"loginForm", false},
      {"signInButton", false}}},
    {"BusyInAnotherPhaseHasNoCancel",
     false,
     [](auto& s, Date) {
       s.setPhase("loading");
       s.setBusy(true);
     },
     {{"signInProgress", true}, {"cancelSignInButton", false}}},
    {"LoginItemAwaitingApproval",
     false,
     [](auto& s, Date) { s.setLoginItem(true, true, false); },
     {{"loginItemSettingsButton", true, {}, "approveLoginItem"}}},
    {"LoginItemChangeFailed",
     false,
     [](auto& s, Date) { s.setLoginItem(false, false, true); },
     {{"loginItemSettingsButton", true, {}, "loginItemSettings"}}},
    {"LoginItemFine",
     false,
     [](auto& s, Date) { s.setLoginItem(true, false, false); },
     {{"loginItemSettingsButton", false}}},
};

class ViewStates : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewStates, ShowAndEnableWhatTheModelAllows) {
  const ViewCase& c = GetParam();
  QtExecutor executor;
  // Texts read as their keys here, so a shown text names the key chosen.
  ScriptedSource source(executor, /*preview=*/false, {"vudedarezor"});
  source.setLanguage("xx");
  WindowFixture ui(source, executor);
  if (c.signedIn) fillSignedIn(source, executor.wallNow());
  c.setUp(source, executor.wallNow());
  ui.settle();
  for (const auto& e : c.expect) {
    SCOPED_TRACE(e.item);
    if (e.shown) {
      EXPECT_EQ(ui.shown(e.item), *e.shown);
    }
    if (e.enabled) {
      EXPECT_EQ(ui.enabled(e.item), *e.enabled);
    }
    if (e.text) {
      EXPECT_EQ(ui.text(e.item), *e.text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Window, ViewStates, ::testing::ValuesIn(kViewCases),
                         [](const auto& info) { return info.param.name; });

QObject* signInView(WindowFixture& ui) { return ui.item("signInView"); }

void setForm(WindowFixture& ui, const QString& email, const QString& password) {
  QQuickItem* root = ui.window.root();
  root->setProperty("email", email);
  root->setProperty("password", password);
  ui.settle();
}

TEST(SignInForm, SubmitPassesTheEmailAsTypedAndAlwaysClearsThePassword) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  source.setLanguage("xx");
  source.setPhase("signedOut");
  WindowFixture ui(source, executor);
  QQuickItem* root = ui.window.root();

  struct Row {
    const char* name;
    QString email;
    QString password;
    bool buttonEnabled;
    bool signsIn;
  };
  const Row rows[] = {
      {"blank email", " \n\t", "secret", false, false},
      {"empty password", "ana@example.test", "", false, false},
      {"blank password is a password", "ana@example.test", "   ", true, true},
      {"email with blanks", "  ana@example.test ", "secret", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setForm(ui, row.email, row.password);
    root->setProperty("showPassword", true);
    EXPECT_EQ(ui.enabled("signInButton"), row.buttonEnabled);
    const int before = source.signInCalls;
    QMetaObject::invokeMethod(signInView(ui), "submitSignIn");
    EXPECT_EQ(source.signInCalls - before, row.signsIn ? 1 : 0);
    if (row.signsIn) {
      EXPECT_EQ(root->property("password").toString(), QString());
      EXPECT_FALSE(root->property("showPassword").toBool());
      EXPECT_EQ(root->property("email").toString(), row.email);
    }
  }
}

TEST(SignInForm, ASubmitWhileBusyDoesNothing) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  source.setPhase("signingIn");
  source.setBusy(true);
  WindowFixture ui(source, executor);
  setForm(ui, "ana@example.test", "secret");
  QMetaObject::invokeMethod(signInView(ui), "submitSignIn");
  EXPECT_EQ(source.signInCalls, 0);
  EXPECT_EQ(ui.window.root()->property("password").toString(), "secret");
}

TEST(SignInForm, ACustomerAppearingClearsThePasswordButKeepsTheEmail) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  source.setPhase("signedOut");
  WindowFixture ui(source, executor);
  setForm(ui, "ana@example.test", "secret");
  ui.window.root()->setProperty("showPassword", true);
  fillSignedIn(source, executor.wallNow());
  ui.settle();
  EXPECT_EQ(ui.window.root()->property("password").toString(), QString());
  EXPECT_FALSE(ui.window.root()->property("showPassword").toBool());
  EXPECT_EQ(ui.window.root()->property("email").toString(), "ana@example.test");
}

TEST(Window, ChoosingALocationSelectsItWithoutConnecting) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  ui.settle();
  QMetaObject::invokeMethod(ui.item("locationRow_us"), "clicked");
  ui.settle();
  EXPECT_EQ(source.selectedLocation(), "us");
  EXPECT_EQ(source.phase(), "disconnected");
  EXPECT_TRUE(ui.shown("checkmark_us"));
  EXPECT_FALSE(ui.shown("checkmark_eu"));
}

TEST(Window, DismissingTheBannerClearsOnlyTheErrorKey) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  source.setErrorKey("networkError");
  source.setSupportID("req-7");
  ui.settle();
  QMetaObject::invokeMethod(ui.item("dismissButton"), "clicked");
  ui.settle();
  EXPECT_FALSE(source.errorKey().has_value());
  EXPECT_EQ(source.supportID(), "req-7");
  EXPECT_FALSE(ui.shown("errorBanner"));
}

TEST(Window, PreviewGreysOutLaunchAtLoginAndShowsTheNotice) {
  QtExecutor executor;
  ScriptedSource source(executor, true, {"vudedarezor", "--preview", "--welcome"});
  WindowFixture ui(source, executor);
  source.start();
  ui.settle();
  EXPECT_FALSE(ui.enabled("launchAtLoginCheckBox"));
  EXPECT_TRUE(ui.shown("previewNotice"));
  EXPECT_TRUE(ui.shown("signInView"));
}

TEST(Window, ALanguageSwitchRelabelsTheWindowAtOnce) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  ui.settle();
  EXPECT_EQ(ui.text("phaseText"), "Not connected");
  EXPECT_EQ(ui.text("connectButton"), "Connect");
  ui.bridge.setLanguage("de");
  ui.settle();
  EXPECT_EQ(source.language(), "de");
  EXPECT_EQ(ui.text("phaseText"), "Nicht verbunden");
  EXPECT_EQ(ui.text("connectButton"), "Verbinden");
  EXPECT_EQ(ui.item("languagePicker")->property("currentIndex").toInt(), 1);
}

}  // namespace
}  // namespace vz
