// The tray icon on a real X server with an XEmbed tray host: Xvfb and trayer, started here.
// Skips, saying why, when either program is missing.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdio>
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

TEST_F(VirtualDisplay, TheTrayIconIsEmbeddedAndALeftClickOpensItsMenu) {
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

  // A user's left click, through the X server and the tray host.
  const QString xdotool = QStandardPaths::findExecutable("xdotool");
  if (xdotool.isEmpty()) {
    std::printf("the click is not tried: needs xdotool (tools/dev/install-deps.sh)\n");
    return;
  }
  // The icon is placed in the tray host at the screen's top right, not at the origin.
  ASSERT_TRUE(test::runQtUntil([&] { return controller.item().geometry().x() > 0; }))
      << "the icon's place in the tray is not known";
  const QPoint centre = controller.item().geometry().center();
  const auto xdo = [&](const QStringList& arguments) {
    EXPECT_EQ(QProcess::execute(xdotool, arguments), 0) << arguments.join(' ').toStdString();
  };
  // Press and release apart, as a hand does: the menu opens on the press.
  xdo({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "mousedown", "1"});
  EXPECT_TRUE(test::runQtUntil([&] { return controller.menu().isVisible(); }))
      << "a left click did not open the menu";
  xdo({"mouseup", "1"});
  test::runQtFor(300ms);
  EXPECT_TRUE(controller.menu().isVisible()) << "the menu closed when the button was released";
  EXPECT_EQ(controller.menu().actions().value(0)->text(),
            QString::fromStdString(source.localizedText("connected")));
  controller.menu().hide();
}

}  // namespace
}  // namespace vz
