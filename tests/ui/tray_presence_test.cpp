// The tray icon on a real X server with an XEmbed tray host: Xvfb and trayer, started here.
// Skips, saying why, when either program is missing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <chrono>
#include <memory>
#include <thread>

#include "app/ui/menu_bar_controller.h"
#include "core/async/manual_executor.h"
#include "tests/ui/fake_model_source.h"
#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

using namespace std::chrono_literals;

class VirtualDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString trayer = QStandardPaths::findExecutable("trayer");
    if (xvfb.isEmpty() || trayer.isEmpty()) {
      GTEST_SKIP() << "needs Xvfb and trayer (tools/dev/install-deps.sh installs both)";
    }
    // A display number of our own: the first whose lock file is free.
    for (int n = 90 + static_cast<int>(::getpid() % 400);; ++n) {
      if (!QFileInfo::exists(QString("/tmp/.X%1-lock").arg(n))) {
        display_ = QString(":%1").arg(n);
        break;
      }
    }
    server_.start(xvfb, {display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server_.waitForStarted());
    const QString socket = QString("/tmp/.X11-unix/X%1").arg(display_.mid(1));
    for (int i = 0; i < 200 && !QFileInfo::exists(socket); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(QFileInfo::exists(socket)) << "Xvfb did not come up";
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DISPLAY", display_);
    tray_.setProcessEnvironment(environment);
    tray_.start(trayer, {"--edge", "top", "--align", "right", "--widthtype", "request"});
    ASSERT_TRUE(tray_.waitForStarted());
  }

  void TearDown() override {
    for (QProcess* p : {&tray_, &server_}) {
      if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(5000)) p->kill();
        p->waitForFinished();
      }
    }
  }

  QString display_;
  QProcess server_;
  QProcess tray_;
};

TEST_F(VirtualDisplay, TheTrayIconIsEmbeddedInTheTrayHost) {
  // This binary's only application runs on the virtual display.
  qputenv("DISPLAY", display_.toUtf8());
  qputenv("QT_QPA_PLATFORM", "xcb");
  test::qtApp();
  ASSERT_TRUE(test::runQtUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << "no tray host appeared";
  ManualExecutor clock;
  FakeModelSource source(clock, {"vudedarezor", "--preview", "--connected"});
  ModelBridge bridge(source, clock);
  MenuBarController controller(
      bridge, clock, std::make_unique<FixedAnimationPreference>(false), [] {}, [] {});
  source.start();
  EXPECT_TRUE(test::runQtUntil([&] { return !controller.item().geometry().isEmpty(); }))
      << "the icon was not placed in the tray";
  EXPECT_TRUE(controller.item().isVisible());
}

}  // namespace
}  // namespace vz
