// vudedarezor: the VPN client's window and tray icon.
#include <QApplication>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/ui/app_delegate.h"
#include "app/ui/main_window.h"
#include "app/ui/preview_source.h"
#include "app/ui/qt_executor.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  const bool preview =
      std::find(arguments.begin(), arguments.end(), "--preview") != arguments.end();

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("VudedareZOR"));
  QApplication::setDesktopFileName(QStringLiteral("vudedarezor"));
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch shows the running instance's window and ends. Preview runs (snapshots,
  // screenshots) stand alone and neither ask nor answer.
  const QString instancePath = preview ? QString() : vz::AppDelegate::instanceSocketPath();
  if (!preview && vz::AppDelegate::askRunningInstanceToShow(instancePath)) return 0;

  if (!preview) {
    std::fprintf(stderr, "vudedarezor: only the preview runs in this build; use --preview\n");
    return 2;
  }

  vz::MainWindow::prepareApplication();
  vz::QtExecutor executor;
  vz::PreviewSource model(executor, arguments);

  vz::AppDelegate::Options options;
  options.arguments = arguments;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  vz::AppDelegate delegate(model, executor, std::move(options));
  if (!preview) delegate.listenForReopen(instancePath);
  delegate.quitOnTerminationSignals();
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
