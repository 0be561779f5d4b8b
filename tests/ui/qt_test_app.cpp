/*
 * Helpers shared by the UI tests: a process-wide QApplication on the offscreen platform, ways to
 * spin its event loop for a while or until a condition holds, and synthetic left-button mouse
 * events. Each helper calls qtApp() first, so any of them can be the first Qt call in a test.
 */
#include "tests/ui/qt_test_app.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QMouseEvent>
#include <QTimer>
#include <cstdlib>

namespace vz::test {

QApplication& qtApp() {
  // The lambda runs once, on first call; setenv with overwrite 0 keeps values the caller already
  // exported. argc and argv are static because QApplication keeps references to them, and the app
  // is never deleted.
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    static int argc = 1;
    static char name[] = "vudedarezor-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// Spins a nested event loop in 5 ms slices and checks done between them; done is tested before the
// timeout, so a condition already true passes even with a zero timeout, and a run may overshoot by
// one slice.
bool runQtUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  qtApp();
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() >= timeout.count()) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void runQtFor(std::chrono::milliseconds duration) {
  qtApp();
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

void sendMouse(QObject& receiver, QEvent::Type type, QPointF local, QPointF global) {
  // The event's button is the one that changed, none for a move; the held buttons include the left
  // one only on the press.
  const auto button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  const auto held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QMouseEvent event(type, local, global, button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(&receiver, &event);
}

}  // namespace vz::test

// Fontconfig and libdbus keep their caches for the life of the process; not the tests' leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
