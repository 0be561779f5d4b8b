// A window over a scripted model, for the view, tray and delegate tests.
#pragma once

#include <QImage>
#include <QQuickItem>
#include <QRectF>
#include <QVariant>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/main_window.h"
#include "app/ui/model_bridge.h"
#include "core/async/manual_executor.h"
#include "tests/ui/fake_model_source.h"
#include "tests/ui/qt_test_app.h"

namespace vz::test {

/// A few texts in English and German; any other key reads as itself.
std::string testText(const std::string& language, const std::string& key);
/// The text of the application's own language tables in the build tree; the key without them.
std::string tableText(const std::string& language, const std::string& key);

/// The model of the tests: the preview data with its fields set directly, in or outside
/// preview mode, with a quit clean-up the test finishes when it likes.
class ScriptedSource : public FakeModelSource {
 public:
  explicit ScriptedSource(Executor& executor, bool preview = true,
                          std::vector<std::string> arguments = {"vudedarezor", "--preview"},
                          TextLookup texts = testText);

  bool preview() const override { return preview_; }
  Task<> prepareForQuit() override;

  /// Lets a pending `prepareForQuit` end.
  void finishCleanUp();

  int startCalls = 0;
  int prepareForQuitCalls = 0;
  bool cleanUpFinished = false;
  void start() override;

 private:
  bool preview_;
  std::shared_ptr<bool> release_ = std::make_shared<bool>(false);
};

/// `item`'s rectangle in the window's coordinates.
QRectF windowRect(const QQuickItem* item);

/// A customer, an access, a subscription active for a day, and two usable locations.
void fillSignedIn(ScriptedSource& source, Date now);

/// The window with its bridge over `source`, shown offscreen.
class WindowFixture {
 public:
  explicit WindowFixture(ScriptedSource& source, Executor& executor);

  /// The named item; fails the test when it does not exist.
  QQuickItem* item(const std::string& name) const;
  /// The item is shown (it and every ancestor visible).
  bool shown(const std::string& name) const;
  bool enabled(const std::string& name) const;
  QString text(const std::string& name) const;
  /// Lets bindings settle and the scene render.
  void settle() const;

  /// The window as it is drawn now, one pixel per point.
  QImage grab();
  /// Every item the window shows now whose class is or derives from the Qt class `type`
  /// ("QQuickAbstractButton"), those in open popups included.
  std::vector<QQuickItem*> shownItems(const char* type);
  /// Scrolls each scroll view that holds `item`, no further than its content reaches, until the
  /// item is in view; returns whether it then lies wholly inside each of them and the window.
  bool scrollIntoView(QQuickItem* item);
  /// A key press and release, delivered to the item with the keyboard focus.
  void pressKey(Qt::Key key);

  ModelBridge bridge;
  MainWindow window;
};

}  // namespace vz::test
