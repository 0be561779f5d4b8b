// The window's views against model states: what is shown, what is enabled, what it says, and
// what the controls ask of the model.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QMetaObject>
#include <QPointer>
#include <QQuickWindow>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "app/ui/qt_executor.h"
#include "tests/ui/ui_fixture.h"

namespace vz {
namespace {

using test::fillSignedIn;
using test::ScriptedSource;
using test::WindowFixture;
using test::windowRect;

// One check on a named item. Each optional that is left empty is not checked. Example: {"x", true}
// checks only that x is shown; {"x", true, {}, "k"} checks that it is shown and that its text is
// k.
struct Expect {
  std::string item;
  std::optional<bool> shown{};
  std::optional<bool> enabled{};
  std::optional<QString> text{};
};

// One model state for the parameterized tests. signedIn decides whether fillSignedIn runs before
// setUp; expect lists the checks made once the window has settled.
struct ViewCase {
  std::string name;
  bool signedIn;
  std::function<void(ScriptedSource&, Date)> setUp;
  std::vector<Expect> expect;
};

// gtest calls this to describe a parameter in failure output; printing only the name keeps the
// std::function out of it.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

// Still marked active, but paid only until an hour before now, so the plan has ended.
Subscription expired(Date now) {
  Subscription s;
  s.status = "active";
  s.plan = Subscription::Plan{"Tavix"};
  s.paidUntil = now - std::chrono::hours(1);
  return s;
}

// Each name also becomes a test name through the instantiation's name generator, so names must be
// unique and made only of letters, digits and underscores.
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
       // Copies the customer that fillSignedIn set and changes only its verification. The case is
       // signed in, so customer() holds a value here.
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
    {"ConnectingOffersDisconnectAndSpins",
     true,
     [](auto& s, Date) {
       s.setPhase("connecting");
       s.setBusy(true);
     },
     {{"disconnectButton", true, true}, {"connectButton", false}, {"phaseProgress", true}}},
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
       // eu stays selected from fillSignedIn even though it is unavailable, so its checkmark still
       // shows while its row is disabled.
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
       // A different error key from the previous case, also expected to show the register-again
       // button, here greyed out by busy.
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

// Runs every ViewCase through each TEST_P below.
class ViewStates : public ::testing::TestWithParam<ViewCase> {};

// Builds a fresh window for each case and checks only the fields each Expect sets.
TEST_P(ViewStates, ShowAndEnableWhatTheModelAllows) {
  const ViewCase& c = GetParam();
  QtExecutor executor;
  // Texts read as their keys here, so a shown text names the key chosen.
  ScriptedSource source(executor, /*preview=*/false, {"vudedarezor"});
  source.setLanguage("xx");
  WindowFixture ui(source, executor);
  // The state is set after the window exists, so these checks test how the views react to model
  // changes.
  if (c.signedIn) fillSignedIn(source, executor.wallNow());
  c.setUp(source, executor.wallNow());
  ui.settle();
  // SCOPED_TRACE names the item in any failure in this iteration.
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

// --- The window's pixels

// The relative luminance of an sRGB colour, as contrast ratios are defined on it.
double luminance(QRgb c) {
  // Inverts the sRGB transfer curve: channel values up to 0.04045 are linear, and above that a 2.4
  // power applies. Example: 255 maps to 1.0 and 0 maps to 0.
  const auto linear = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  // The green weight dominates, so pure green is far lighter than pure blue. White gives 1 and
  // black gives 0.
  return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

// Always at least 1, whichever colour is lighter. Example: black on white gives (1 + 0.05) / (0 +
// 0.05) = 21.
double contrast(QRgb a, QRgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour most pixels of `area` have: what lies behind the text or marks drawn there.
QRgb commonColour(const QImage& image, QRect area) {
  // Counts each pixel value in the area, clipped to the image. On a tie, max_element returns the
  // first maximum, which is the lowest colour value in key order.
  std::map<QRgb, int> counts;
  area &= image.rect();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
  }
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// The strongest contrast any pixel of `area` reaches against `behind`. A text's own colour
// shows in the cores of its strokes; its anti-aliased edges only come closer to the background.
double strongestContrast(const QImage& image, QRect area, QRgb behind) {
  // Starts at 1, a colour's contrast with itself, so a uniform area reports 1.
  double best = 1.0;
  area &= image.rect();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      best = std::max(best, contrast(image.pixel(x, y), behind));
    }
  }
  return best;
}

// Two colours differ when any channel differs by more than 24 out of 255; alpha is ignored.
// Example: grey 100 and a red channel of 125 are unlike, but a red channel of 124 is not.
bool unlike(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b))}) > 24;
}

int countUnlike(const QImage& image, QRect area, QRgb colour) {
  int n = 0;
  area &= image.rect();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += unlike(image.pixel(x, y), colour);
  }
  return n;
}

// Both images are read at the same points, clipped to the first image's rectangle.
int countChanged(const QImage& a, const QImage& b, QRect area) {
  int n = 0;
  area &= a.rect();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += unlike(a.pixel(x, y), b.pixel(x, y));
  }
  return n;
}

// Names an item in traces by its objectName, or by its text property when it has none; the result
// is empty when it has neither.
std::string describe(const QQuickItem* item) {
  const QString name = item->objectName();
  return (name.isEmpty() ? item->property("text").toString() : name).toStdString();
}

// Reads an item-valued property such as contentItem; null when the property is unset or holds no
// QQuickItem.
QQuickItem* child(const QQuickItem* item, const char* property) {
  return item->property(property).value<QQuickItem*>();
}

// A scroll view whose content is taller than it shows its vertical indicator, beside the
// content and drawn.
void expectIndicatorsOnTallContent(WindowFixture& ui) {
  // One grab serves every scroll view checked below.
  const QImage image = ui.grab();
  for (QQuickItem* view : ui.shownItems("QQuickScrollView")) {
    SCOPED_TRACE(describe(view));
    QQuickItem* flickable = child(view, "contentItem");
    // Content that fits within half a pixel of the view does not scroll, so no indicator is
    // expected for it.
    if (flickable->property("contentHeight").toDouble() <= flickable->height() + 0.5) continue;
    QQuickItem* bar = nullptr;
    // Keeps the last vertical scroll bar among the view's children; horizontal ones are ignored.
    for (QQuickItem* it : view->childItems()) {
      if (it->inherits("QQuickScrollBar") && it->property("orientation").toInt() == Qt::Vertical)
        bar = it;
    }
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->isVisible());
    const QRectF track = windowRect(bar);
    EXPECT_FALSE(track.intersects(windowRect(flickable))) << "the indicator covers the content";
    const QRect handle = windowRect(child(bar, "contentItem")).toAlignedRect() & image.rect();
    ASSERT_FALSE(handle.isEmpty());
    // Beside the handle, in its track, lies what is behind the indicator.
    const int y = handle.top() > track.top() + 3 ? handle.top() - 2 : handle.bottom() + 2;
    const QRgb behind = image.pixel(handle.center().x(), y);
    // 1.5 asks only that the handle differ visibly from its track, not that it reach text
    // legibility.
    EXPECT_GE(strongestContrast(image, handle, behind), 1.5) << "the indicator is not drawn";
  }
}

// Cards keep their natural height and the main area scrolls: in every state, with or without
// an error banner, at the default and the smallest window size, every button has at least its
// own height and can be scrolled wholly into view.
TEST_P(ViewStates, EveryButtonKeepsItsHeightAndCanBeScrolledIntoView) {
  const ViewCase& c = GetParam();
  QtExecutor executor;
  // German has the longest texts of the three languages.
  ScriptedSource source(executor, false, {"vudedarezor"}, test::tableText);
  source.setLanguage("de");
  WindowFixture ui(source, executor);
  if (c.signedIn) fillSignedIn(source, executor.wallNow());
  c.setUp(source, executor.wallNow());
  // The banner pass adds an error only when the case has none of its own, so a case's own error is
  // kept. Nothing clears it afterwards, so both sizes in that pass show a banner.
  for (const bool banner : {false, true}) {
    if (banner && !source.errorKey()) {
      source.setErrorKey("deviceUnavailable");
      source.setSupportID("req-7");
    }
    // The default window size and the smallest one.
    for (const QSize size : {QSize(940, 680), QSize(820, 610)}) {
      SCOPED_TRACE(::testing::Message()
                   << size.width() << "x" << size.height() << (banner ? " with a banner" : ""));
      ui.window.view().resize(size);
      ui.settle();
      expectIndicatorsOnTallContent(ui);
      for (QQuickItem* button : ui.shownItems("QQuickAbstractButton")) {
        SCOPED_TRACE(describe(button));
        // Half a pixel of slack allows for fractional layout; a squeezed button falls below its
        // implicit height.
        EXPECT_GE(button->height(), button->implicitHeight() - 0.5);
        // scrollIntoView moves the views, so each later button starts from the scroll positions
        // the earlier ones left.
        EXPECT_TRUE(ui.scrollIntoView(button)) << "cannot be scrolled into view";
      }
    }
  }
}

// While something runs, its indicator is drawn and moves: two frames taken apart differ.
TEST_P(ViewStates, ShownProgressIndicatorsAreDrawnAndMove) {
  const ViewCase& c = GetParam();
  QtExecutor executor;
  ScriptedSource source(executor, /*preview=*/false, {"vudedarezor"});
  source.setLanguage("xx");
  WindowFixture ui(source, executor);
  if (c.signedIn) fillSignedIn(source, executor.wallNow());
  c.setUp(source, executor.wallNow());
  ui.settle();
  // Only indicators the case shows are checked; a case that shows neither passes without checks.
  for (const char* name : {"phaseProgress", "signInProgress"}) {
    if (!ui.shown(name)) continue;
    SCOPED_TRACE(name);
    QQuickItem* indicator = ui.item(name);
    ASSERT_TRUE(ui.scrollIntoView(indicator));
    const QRect area = windowRect(indicator).toAlignedRect();
    // An indicator smaller than 10 pixels either way stops the checks for that indicator.
    ASSERT_GE(std::min(area.width(), area.height()), 10);
    const QImage first = ui.grab();
    // The mark is round: its rectangle's corner shows what is behind it.
    const QRgb behind = first.pixel(area.topLeft());
    // At least a tenth of the area must differ from the corner colour. Example: a 24x24 indicator
    // needs 576 / 10 = 57 such pixels.
    EXPECT_GE(countUnlike(first, area, behind), area.width() * area.height() / 10)
        << "nothing drawn";
    bool moved = false;
    // Up to three waits of 170 ms, about half a second in all, stopping at the first grab with any
    // changed pixel.
    for (int frame = 0; frame < 3 && !moved; ++frame) {
      test::runQtFor(std::chrono::milliseconds(170));
      moved = countChanged(first, ui.grab(), area) > 0;
    }
    EXPECT_TRUE(moved) << "the indicator stands still";
  }
}

INSTANTIATE_TEST_SUITE_P(Window, ViewStates, ::testing::ValuesIn(kViewCases),
                         [](const auto& info) { return info.param.name; });

QObject* signInView(WindowFixture& ui) { return ui.item("signInView"); }

// Sets the form through the root's email and password properties instead of typing, then settles
// so the button's enabled state follows.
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
  // A blank email disables the button, but a password made of blanks still counts. The email is
  // passed on with its blanks kept.
  const Row rows[] = {
      {"blank email", " \n\t", "secret", false, false},
      {"empty password", "ana@example.test", "", false, false},
      {"blank password is a password", "ana@example.test", "   ", true, true},
      {"email with blanks", "  ana@example.test ", "secret", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setForm(ui, row.email, row.password);
    // Turned on before each submit, so a successful submit is seen to turn it off.
    root->setProperty("showPassword", true);
    EXPECT_EQ(ui.enabled("signInButton"), row.buttonEnabled);
    const int before = source.signInCalls;
    // Calls the view's submit function directly, not through the button, so the rows expecting no
    // call show that the view itself refuses to submit.
    QMetaObject::invokeMethod(signInView(ui), "submitSignIn");
    EXPECT_EQ(source.signInCalls - before, row.signsIn ? 1 : 0);
    if (row.signsIn) {
      EXPECT_EQ(root->property("password").toString(), QString());
      EXPECT_FALSE(root->property("showPassword").toBool());
      EXPECT_EQ(root->property("email").toString(), row.email);
    }
  }
}

// Even with a complete form, a busy sign-in blocks a new submit and leaves the password in place.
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

// fillSignedIn sets a customer; the form reacts by clearing and hiding the password while keeping
// the email.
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
  // Emits the row's clicked signal directly. The phase staying disconnected shows that choosing a
  // location does not connect.
  QMetaObject::invokeMethod(ui.item("locationRow_us"), "clicked");
  ui.settle();
  EXPECT_EQ(source.selectedLocation(), "us");
  EXPECT_EQ(source.phase(), "disconnected");
  EXPECT_TRUE(ui.shown("checkmark_us"));
  EXPECT_FALSE(ui.shown("checkmark_eu"));
}

// The locations change while the user presses a row: rows whose location stayed keep their items
// and places, so the release still chooses the row, unless that location can no longer be chosen.
TEST(Window, ALocationsChangeKeepsTheRowUnderThePointer) {
  const Location eu{.id = "eu", .name = "Europe", .allowed = true, .available = true};
  const Location us{.id = "us", .name = "USA", .allowed = true, .available = true};
  const Location jp{.id = "jp", .name = "Japan", .allowed = true, .available = true};
  const Location sg{.id = "sg", .name = "Singapore", .allowed = true, .available = true};
  // Returns a changed copy of a location, leaving the constants above unchanged.
  const auto with = [](Location location, auto change) {
    change(location);
    return location;
  };
  struct Change {
    const char* name;
    std::vector<Location> locations;
    bool chosen;
  };
  // Only the last change makes us unavailable, so only its release leaves eu, the selection from
  // fillSignedIn, chosen.
  const Change changes[] = {
      {"another location becomes unavailable",
       {with(eu, [](auto& l) { l.available = false; }), us, jp},
       true},
      {"a location is added after it", {eu, us, jp, sg}, true},
      {"the location after it goes", {eu, us}, true},
      {"its own name changes", {eu, with(us, [](auto& l) { l.name = "United States"; }), jp}, true},
      {"it becomes unavailable", {eu, with(us, [](auto& l) { l.available = false; }), jp}, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    QtExecutor executor;
    ScriptedSource source(executor, false, {"vudedarezor"});
    WindowFixture ui(source, executor);
    fillSignedIn(source, executor.wallNow());
    source.setLocations({eu, us, jp});
    ui.settle();
    // QPointer becomes null if the row is destroyed, which tells a rebuilt row from a kept one.
    const QPointer<QQuickItem> row = ui.item("locationRow_us");
    ASSERT_TRUE(ui.scrollIntoView(row));
    QQuickWindow& window = ui.window.view();
    const QPointF at = windowRect(row).center();
    // Only the press is sent before the change; the release after it shows whether the row
    // survived in the middle of a press.
    test::sendMouse(window, QEvent::MouseButtonPress, at, window.mapToGlobal(at));

    source.setLocations(change.locations);
    ui.settle();
    ASSERT_FALSE(row.isNull()) << "the row was made anew";
    EXPECT_EQ(ui.item("locationRow_us"), row.data());
    // The same centre in the window means the row did not move under the pointer.
    EXPECT_EQ(windowRect(row).center(), at);
    test::sendMouse(window, QEvent::MouseButtonRelease, at, window.mapToGlobal(at));
    ui.settle();
    EXPECT_EQ(source.selectedLocation(), change.chosen ? "us" : "eu");
  }
}

// Opens the language picker's list with the keyboard focus on the picker; returns its popup.
QObject* openLanguageList(WindowFixture& ui) {
  // Focus comes first so the open list's keys reach the picker. When the picker has no popup, null
  // is returned for the caller to assert on.
  QQuickItem* picker = ui.item("languagePicker");
  picker->forceActiveFocus(Qt::TabFocusReason);
  auto* popup = picker->property("popup").value<QObject*>();
  if (popup) QMetaObject::invokeMethod(popup, "open");
  ui.settle();
  return popup;
}

// The open language list is left alone by changes elsewhere in the window: the highlighted entry
// stays, and Return chooses it.
TEST(LanguagePicker, TheOpenListKeepsItsHighlightThroughChangesElsewhere) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  ui.settle();
  QObject* popup = openLanguageList(ui);
  ASSERT_NE(popup, nullptr);
  ui.pressKey(Qt::Key_Down);
  QQuickItem* picker = ui.item("languagePicker");
  // One Down press must leave the highlight on index 1.
  ASSERT_EQ(picker->property("highlightedIndex").toInt(), 1);
  std::vector<QPointer<QQuickItem>> entries;
  // QPointers to the open list's entries, compared after the changes to show that none was
  // destroyed or replaced.
  for (QQuickItem* entry : ui.shownItems("QQuickItemDelegate")) entries.emplace_back(entry);

  // Changes to the phase, counters and locations, none of which concern the language.
  source.setPhase("connected");
  source.setCounters(4096, 2048);
  source.setLocations({});
  ui.settle();
  EXPECT_TRUE(popup->property("opened").toBool());
  EXPECT_EQ(picker->property("highlightedIndex").toInt(), 1);
  const auto shown = ui.shownItems("QQuickItemDelegate");
  EXPECT_EQ(std::vector<QPointer<QQuickItem>>(shown.begin(), shown.end()), entries);
  ui.pressKey(Qt::Key_Return);
  // Return chooses the highlighted entry, index 1, which the test expects to be German.
  EXPECT_EQ(source.language(), "de");
}

// The dismiss button clears the error key while the support ID stays.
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
  // Because preview is true, this start forwards to the base class's preview data.
  source.start();
  ui.settle();
  EXPECT_FALSE(ui.enabled("launchAtLoginCheckBox"));
  EXPECT_TRUE(ui.shown("previewNotice"));
  EXPECT_TRUE(ui.shown("signInView"));
}

// The source's default texts come from testText, so the expected words are its English and then
// its German entries.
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
  // The picker's current index follows the language, with German at index 1.
  EXPECT_EQ(ui.item("languagePicker")->property("currentIndex").toInt(), 1);
}

// Every entry of the open language list, the current one and the highlighted one included,
// reaches 4.5:1 against what is behind it.
TEST(LanguagePicker, EveryEntryOfTheOpenListIsLegible) {
  QtExecutor executor;
  // Uses the application's own tables, so the entry texts actually shipped are measured.
  ScriptedSource source(executor, false, {"vudedarezor"}, test::tableText);
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  // Each language relabels the entries, so each one is measured in turn.
  for (const char* language : {"en", "de", "es"}) {
    SCOPED_TRACE(language);
    ui.bridge.setLanguage(language);
    ui.settle();
    QObject* popup = openLanguageList(ui);
    ASSERT_NE(popup, nullptr);
    // Down moves the highlight off the current entry.
    for (const bool moved : {false, true}) {
      if (moved) ui.pressKey(Qt::Key_Down);
      SCOPED_TRACE(moved ? "highlight moved" : "highlight on the current entry");
      const auto entries = ui.shownItems("QQuickItemDelegate");
      ASSERT_EQ(entries.size(), 3u);
      const QImage image = ui.grab();
      for (QQuickItem* entry : entries) {
        const QQuickItem* label = child(entry, "contentItem");
        const QString text = label->property("text").toString();
        SCOPED_TRACE(text.toStdString());
        // The flag before the name is a picture, not text: only the name is measured.
        const QFontMetricsF metrics(label->property("font").value<QFont>());
        const QRectF box = windowRect(label);
        // The name begins after the text's first blank-separated word and one space, and ends
        // where the whole text ends; both positions are offset by the label's left padding.
        const double start = box.left() + label->property("leftPadding").toDouble() +
                             metrics.horizontalAdvance(text.section(' ', 0, 0) + ' ');
        const double end = box.left() + label->property("leftPadding").toDouble() +
                           metrics.horizontalAdvance(text);
        const QRect name = QRectF(start, box.top(), end - start, box.height()).toAlignedRect();
        // The background is the most common colour across the whole entry, which includes any
        // highlight drawn behind it.
        const QRgb behind = commonColour(image, windowRect(entry).toAlignedRect());
        // 4.5:1 is the usual minimum contrast for normal-sized text.
        EXPECT_GE(strongestContrast(image, name, behind), 4.5);
      }
    }
    // Closing the list before the next language lets openLanguageList open it afresh.
    QMetaObject::invokeMethod(popup, "close");
    ui.settle();
  }
}

// Rows that cannot be chosen are drawn dimmer than those that can.
TEST(Window, UnusableLocationsAreDimmed) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"});
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  source.setLocations({Location{.id = "eu", .name = "Europe", .allowed = true, .available = false},
                       Location{.id = "us", .name = "USA", .allowed = false, .available = true},
                       Location{.id = "jp", .name = "Japan", .allowed = true, .available = true}});
  // With nothing selected, no checkmark or selection styling affects the rows being compared.
  source.setSelectedLocation("");
  ui.settle();
  const QImage image = ui.grab();
  // The strongest contrast inside a row's content, measured against that row's most common colour.
  const auto strongest = [&](const char* row) {
    QQuickItem* item = ui.item(row);
    const QRgb behind = commonColour(image, windowRect(item).toAlignedRect());
    return strongestContrast(image, windowRect(child(item, "contentItem")).toAlignedRect(), behind);
  };
  const double usable = strongest("locationRow_jp");
  // The usable row must reach 7:1, and each unusable row must stay below half of what the usable
  // row reaches. Example: a usable row at 12 needs the others below 6.
  EXPECT_GE(usable, 7.0);
  EXPECT_LT(strongest("locationRow_eu"), usable * 0.5) << "unavailable";
  EXPECT_LT(strongest("locationRow_us"), usable * 0.5) << "not in the plan";
}

// The access notice's two buttons stand equally tall side by side, and the footer keeps
// "log out" apart from the version, in every language.
TEST(Window, NoticeButtonsMatchAndFooterTextsKeepApart) {
  QtExecutor executor;
  ScriptedSource source(executor, false, {"vudedarezor"}, test::tableText);
  WindowFixture ui(source, executor);
  fillSignedIn(source, executor.wallNow());
  // Refused access shows the notice with its two buttons.
  source.setAccess(Access{.allowed = false});
  for (const char* language : {"en", "de", "es"}) {
    SCOPED_TRACE(language);
    ui.bridge.setLanguage(language);
    ui.settle();
    const QRectF open = windowRect(ui.item("openAccountButton"));
    const QRectF check = windowRect(ui.item("checkAccessButton"));
    EXPECT_NEAR(open.top(), check.top(), 0.5);
    EXPECT_NEAR(open.height(), check.height(), 0.5);

    // Measured on the drawn texts: the last inked column of one, the first of the other.
    const QImage image = ui.grab();
    // The bottom-right pixel is taken as the footer's background.
    const QRgb behind = image.pixel(image.width() - 1, image.height() - 1);
    // Returns the first and last columns of the item's area that hold any pixel unlike the
    // background, or -1 for both when no column does.
    const auto inkedColumns = [&](const char* name) {
      const QRect area = windowRect(ui.item(name)).toAlignedRect() & image.rect();
      int first = -1;
      int last = -1;
      for (int x = area.left(); x <= area.right(); ++x) {
        if (countUnlike(image, QRect(x, area.top(), 1, area.height()), behind) == 0) continue;
        if (first < 0) first = x;
        last = x;
      }
      return std::pair{first, last};
    };
    const auto [signOutFirst, signOutLast] = inkedColumns("signOutButton");
    const auto [versionFirst, versionLast] = inkedColumns("versionText");
    ASSERT_GE(signOutLast, 0);
    ASSERT_GE(versionFirst, 0);
    // At least 8 blank columns must separate the two texts. Example: sign-out ink ending at column
    // 300 needs the version's first ink at 309 or later.
    EXPECT_GE(versionFirst - signOutLast - 1, 8);
  }
}

// A screen to set up and the controls Tab must reach on it. setUp also receives the fixture so it
// can set root properties such as the form fields.
struct FocusScreen {
  const char* name;
  std::function<void(ScriptedSource&, WindowFixture&, Date)> setUp;
  std::vector<std::string> reached;
};

// Tab walks every control of the screen, and each one it reaches draws a ring around itself:
// the window with the control focused differs from the window without focus on all four sides
// of the control.
TEST(Keyboard, EveryControlTabReachesShowsAFocusRing) {
  const FocusScreen screens[] = {
      {"sign-in with a banner and a login item awaiting approval",
       [](ScriptedSource& s, WindowFixture& ui, Date) {
         s.setPhase("signedOut");
         s.setLoginItem(true, true, false);
         s.setErrorKey("deviceUnavailable");
         ui.window.root()->setProperty("email", "ana@example.test");
         ui.window.root()->setProperty("password", "secret");
       },
       {"languagePicker", "emailField", "passwordField", "showPasswordButton",
        "saveCredentialsCheckBox", "launchAtLoginCheckBox", "loginItemSettingsButton",
        "signInButton", "createAccountButton", "registerAgainButton", "dismissButton"}},
      {"signed in with the notice, a connection and a banner",
       [](ScriptedSource& s, WindowFixture&, Date now) {
         fillSignedIn(s, now);
         s.setAccess(Access{.allowed = false});
         s.setPhase("connected");
         s.setErrorKey("deviceUnavailable");
       },
       {"languagePicker", "openAccountButton", "checkAccessButton", "disconnectButton",
        "locationRow_eu", "locationRow_us", "switchLocationButton", "registerAgainButton",
        "dismissButton", "accountButton", "signOutButton"}},
  };
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.name);
    QtExecutor executor;
    ScriptedSource source(executor, false, {"vudedarezor"}, test::tableText);
    WindowFixture ui(source, executor);
    screen.setUp(source, ui, executor.wallNow());
    ui.settle();
    QQuickWindow& window = ui.window.view();
    std::set<std::string> reached;
    // Presses Tab at most 40 times, stopping when focus returns to a control already seen, which
    // ends one full cycle.
    for (int step = 0; step < 40; ++step) {
      ui.pressKey(Qt::Key_Tab);
      QQuickItem* focused = window.activeFocusItem();
      ASSERT_NE(focused, nullptr);
      // describe keys the set, so two controls sharing a name or text count as one.
      if (!reached.insert(describe(focused)).second) break;
      SCOPED_TRACE(describe(focused));
      const QImage withFocus = ui.grab();
      // Moving focus to the root and back yields the same window with and without focus on the
      // control. Restoring focus with the Tab reason lets the control show keyboard focus again,
      // and the next Tab continues from it.
      ui.window.root()->forceActiveFocus();
      ui.settle();
      const QImage without = ui.grab();
      focused->forceActiveFocus(Qt::TabFocusReason);
      ui.settle();
      // The ring lies a little outside the control, just inside its edge, or around the frame
      // the control sits in (the password field shares its frame with the eye button).
      const QRect r = windowRect(focused).toAlignedRect();
      constexpr int kOut = 40;
      constexpr int kIn = 3;
      // Four bands straddle the control's edges, reaching 40 pixels outward and 3 inward: top,
      // bottom, left and right.
      const QRect sides[] = {
          {r.left(), r.top() - kOut, r.width(), kOut + kIn},
          {r.left(), r.bottom() + 1 - kIn, r.width(), kOut + kIn},
          {r.left() - kOut, r.top(), kOut + kIn, r.height()},
          {r.right() + 1 - kIn, r.top(), kOut + kIn, r.height()},
      };
      for (const QRect& side : sides) {
        // At least half of each band's longer side must change. Example: a control 120 wide gives
        // a top band of 120 by 43, which needs 60 changed pixels.
        EXPECT_GE(countChanged(withFocus, without, side), std::max(side.width(), side.height()) / 2)
            << "no ring at " << side.x() << "," << side.y();
      }
    }
    // Reaching extra controls is allowed; only a listed control that Tab never reaches fails.
    for (const auto& name : screen.reached) {
      EXPECT_TRUE(reached.count(name)) << name << " is not reached by Tab";
    }
  }
}

// Return is the window's default action on the sign-in screen: from any control of the form
// it signs in as the sign-in button would, and only when that button is enabled.
TEST(SignInForm, ReturnSignsInFromAnyControlOfTheForm) {
  struct Row {
    const char* focus;
    Qt::Key key;
    QString password;
    int signIns;
  };
  // With an empty password the sign-in button is disabled, so Return then signs in nowhere.
  const Row rows[] = {
      {"saveCredentialsCheckBox", Qt::Key_Return, "secret", 1},
      {"launchAtLoginCheckBox", Qt::Key_Return, "secret", 1},
      {"showPasswordButton", Qt::Key_Return, "secret", 1},
      {"showPasswordButton", Qt::Key_Enter, "secret", 1},
      {"createAccountButton", Qt::Key_Return, "secret", 1},
      {"emailField", Qt::Key_Return, "secret", 1},
      {"saveCredentialsCheckBox", Qt::Key_Return, "", 0},
      {"showPasswordButton", Qt::Key_Return, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.focus << " key " << row.key << " password "
                                      << (row.password.isEmpty() ? "empty" : "typed"));
    QtExecutor executor;
    ScriptedSource source(executor, false, {"vudedarezor"});
    source.setPhase("signedOut");
    WindowFixture ui(source, executor);
    setForm(ui, "ana@example.test", row.password);
    // Focus set with the Tab reason, as a keyboard user arrives at the control.
    ui.item(row.focus)->forceActiveFocus(Qt::TabFocusReason);
    ui.settle();
    ui.pressKey(row.key);
    EXPECT_EQ(source.signInCalls, row.signIns);
    // Return presses no other control on its way.
    EXPECT_TRUE(ui.window.root()->property("rememberCredentials").toBool());
    EXPECT_FALSE(ui.window.root()->property("showPassword").toBool());
  }
}

}  // namespace
}  // namespace vz
