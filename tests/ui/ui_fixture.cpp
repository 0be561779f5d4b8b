/*
 * Helpers for the UI tests: text lookups for a scripted model, a model source whose start and quit
 * clean-up the test controls, a filler that puts that source into a signed-in state, and a fixture
 * that shows the main window over a bridge and reads, scrolls, grabs and types into its Qt Quick
 * items. A test builds a ScriptedSource, hands it to WindowFixture, changes the source, then
 * settles before reading items so bindings have caught up. Every read goes through item, which
 * records a failure for an unknown name and returns null, so shown and enabled then report false
 * and text reports an empty string.
 */
#include "tests/ui/ui_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>

#include "app/platform/bundle.h"
#include "core/async/sleep.h"

namespace vz::test {

// Looks the key up in a fixed two-language table. An unknown language recurses once with "en",
// which exists, so the recursion ends there. An unknown key returns the key itself. Example:
// testText("fr", "quit") falls back to English and gives "Quit"; testText("en", "nope") gives
// "nope".
std::string testText(const std::string& language, const std::string& key) {
  static const std::map<std::string, std::map<std::string, std::string>> tables{
      {"en",
       {{"connected", "Connected"},
        {"disconnected", "Not connected"},
        {"showApp", "Open VudedareZOR"},
        {"quit", "Quit"},
        {"disconnect", "Disconnect"},
        {"connect", "Connect"}}},
      {"de",
       {{"connected", "Verbunden"},
        {"disconnected", "Nicht verbunden"},
        {"showApp", "VudedareZOR öffnen"},
        {"quit", "Beenden"},
        {"disconnect", "Trennen"},
        {"connect", "Verbinden"}}},
  };
  const auto table = tables.find(language);
  if (table == tables.end()) return testText("en", key);
  const auto text = table->second.find(key);
  return text == table->second.end() ? key : text->second;
}

// Without a resource for the language, every key reads as itself, so a missing table yields keys
// rather than a failure.
std::string tableText(const std::string& language, const std::string& key) {
  const auto lproj = Bundle::pathForResource(language, "lproj");
  return lproj ? Bundle::localizedString(*lproj, key) : key;
}

// Passes the texts on to FakeModelSource; preview_ decides only what preview() reports and whether
// start forwards to the base class.
ScriptedSource::ScriptedSource(Executor& executor, bool preview, std::vector<std::string> arguments,
                               TextLookup texts)
    : FakeModelSource(executor, std::move(arguments), std::move(texts)), preview_(preview) {}

// Counts every call, but forwards to the base class only in preview mode, so outside preview mode
// start does nothing beyond the count.
void ScriptedSource::start() {
  ++startCalls;
  if (preview_) FakeModelSource::start();
}

// Counts the call, then polls every 5 ms until finishCleanUp sets the shared flag, and only then
// marks the clean-up finished. The local copy of the shared_ptr lives in the coroutine frame, so
// the coroutine holds its own reference to the flag across every suspension.
Task<> ScriptedSource::prepareForQuit() {
  ++prepareForQuitCalls;
  auto release = release_;
  while (!*release) co_await sleep(std::chrono::milliseconds(5));
  cleanUpFinished = true;
}

// May run before prepareForQuit is called; that call then ends at its first check of the flag.
void ScriptedSource::finishCleanUp() { *release_ = true; }

// Sets in one go: a verified customer, allowed access, a subscription paid until a day after now,
// two usable locations with eu selected, and phase disconnected. The plan name carries surrounding
// blanks, which the views test expects to see trimmed in the plan badge.
void fillSignedIn(ScriptedSource& source, Date now) {
  Customer customer;
  customer.id = "c1";
  customer.email = "ana@example.test";
  customer.emailVerified = true;
  customer.accountStatus = "ACTIVE";
  source.setCustomer(customer);
  source.setAccess(Access{.allowed = true});
  Subscription subscription;
  subscription.status = "active";
  subscription.plan = Subscription::Plan{"  Tavix  "};
  subscription.paidUntil = now + std::chrono::hours(24);
  source.setSubscription(subscription);
  source.setLocations({Location{.id = "eu", .name = "Europe", .allowed = true, .available = true},
                       Location{.id = "us", .name = "USA", .allowed = true, .available = true}});
  source.setSelectedLocation("eu");
  source.setPhase("disconnected");
}

// The comma expression evaluates qtApp() before the bridge is constructed. The bridge is declared
// before the window in the class, so it exists when the window receives it. Showing and settling
// once makes the items exist before a test reads them.
WindowFixture::WindowFixture(ScriptedSource& source, Executor& executor)
    : bridge((qtApp(), source), executor), window(bridge) {
  window.view().show();
  settle();
}

// A missing name adds a non-fatal failure that names it; the cast then yields null, as it also
// does for an object that is not a QQuickItem.
QQuickItem* WindowFixture::item(const std::string& name) const {
  auto* object = window.find(QString::fromStdString(name));
  EXPECT_NE(object, nullptr) << "no item named " << name;
  return qobject_cast<QQuickItem*>(object);
}

// False for a hidden item and also for a missing one, after item has recorded the failure.
bool WindowFixture::shown(const std::string& name) const {
  QQuickItem* it = item(name);
  return it && it->isVisible();
}

bool WindowFixture::enabled(const std::string& name) const {
  QQuickItem* it = item(name);
  return it && it->isEnabled();
}

QString WindowFixture::text(const std::string& name) const {
  QQuickItem* it = item(name);
  return it ? it->property("text").toString() : QString();
}

// Runs the Qt event loop for 10 ms so queued binding updates and a frame are processed before the
// caller reads.
void WindowFixture::settle() const { runQtFor(std::chrono::milliseconds(10)); }

// Maps the item's own rectangle to scene coordinates, which are the window's coordinates.
QRectF windowRect(const QQuickItem* item) {
  return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Converting to RGB32 gives every grab the same pixel format, so pixels compared between grabs, or
// against a colour, are compared like with like.
QImage WindowFixture::grab() { return window.snapshot().convertToFormat(QImage::Format_RGB32); }

namespace {

// Depth-first walk that stops at the first invisible item, so nothing under a hidden parent is
// collected. inherits matches the named Qt class and any subclass of it.
void collectShown(QQuickItem* item, const char* type, std::vector<QQuickItem*>& found) {
  if (!item->isVisible()) return;
  if (item->inherits(type)) found.push_back(item);
  for (QQuickItem* child : item->childItems()) collectShown(child, type, found);
}

}  // namespace

std::vector<QQuickItem*> WindowFixture::shownItems(const char* type) {
  std::vector<QQuickItem*> found;
  // The window's content item also holds the overlay that popups open in.
  collectShown(window.view().contentItem(), type, found);
  return found;
}

// Gathers every ancestor Flickable, nearest first, then gives each the smallest contentY change
// that brings the item inside it.
bool WindowFixture::scrollIntoView(QQuickItem* item) {
  std::vector<QQuickItem*> flickables;
  for (QQuickItem* it = item->parentItem(); it; it = it->parentItem()) {
    if (it->inherits("QQuickFlickable")) flickables.push_back(it);
  }
  // Innermost first: scrolling an inner list moves the item inside the outer view.
  for (QQuickItem* flickable : flickables) {
    const QRectF r = item->mapRectToItem(flickable, QRectF(0, 0, item->width(), item->height()));
    const double contentY = flickable->property("contentY").toDouble();
    double wanted = contentY;
    // An item above the top, or taller than the view, is aligned to the top; one below the bottom
    // is aligned to the bottom. Example: a view 300 high at contentY 100, with the item at
    // 280..340 inside it, wants 100 + 340 - 300 = 140.
    if (r.top() < 0 || r.height() > flickable->height()) {
      wanted = contentY + r.top();
    } else if (r.bottom() > flickable->height()) {
      wanted = contentY + r.bottom() - flickable->height();
    }
    // contentY may range from originY up to originY plus however far the content overhangs the
    // view. Content shorter than the view gives a zero range, and the clamp pins it at originY.
    const double originY = flickable->property("originY").toDouble();
    const double furthest =
        originY +
        std::max(0.0, flickable->property("contentHeight").toDouble() - flickable->height());
    flickable->setProperty("contentY", std::clamp(wanted, originY, furthest));
    // Settling after each view lets outer views measure the item at its position after the inner
    // view has scrolled.
    settle();
  }
  // Half a pixel absorbs fractional positions from mapping. The second pass checks every view
  // again after all of them have scrolled.
  constexpr double kSlack = 0.5;
  for (QQuickItem* flickable : flickables) {
    const QRectF r = item->mapRectToItem(flickable, QRectF(0, 0, item->width(), item->height()));
    if (r.top() < -kSlack || r.bottom() > flickable->height() + kSlack) return false;
  }
  // The item, shrunk by the slack on each side, must also lie inside the window, because an outer
  // view can itself be cut off by the window.
  const QRectF whole(0, 0, window.view().width(), window.view().height());
  return whole.contains(windowRect(item).adjusted(kSlack, kSlack, -kSlack, -kSlack));
}

// Sends the press and then the release to the view, which delivers key events to its active focus
// item. Settling afterwards lets handlers and bindings run before the caller checks.
void WindowFixture::pressKey(Qt::Key key) {
  auto& view = window.view();
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QCoreApplication::sendEvent(&view, &press);
  QCoreApplication::sendEvent(&view, &release);
  settle();
}

}  // namespace vz::test
