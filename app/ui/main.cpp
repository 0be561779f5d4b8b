// vudedarezor: the VPN client's window and tray icon.
#include <QApplication>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/model/app_model.h"
#include "app/platform/process_info.h"
#include "app/system/login_item_controller.h"
#include "app/ui/app_delegate.h"
#include "app/ui/app_model_source.h"
#include "app/ui/main_window.h"
#include "app/ui/preview_collaborators.h"
#include "app/ui/qt_executor.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  vz::ProcessInfo::setArguments(arguments);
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

  vz::MainWindow::prepareApplication();
  vz::QtExecutor executor;

  vz::AppModel::Collaborators collaborators;
  collaborators.executor = &executor;
  collaborators.loginItem = std::make_shared<vz::LoginItemController>();
  if (preview) {
    // Preview mode shows fixed data and reaches no tunnel, sign-in session or server.
    collaborators.tunnel = vz::PreviewCollaborators::tunnel();
    collaborators.auth = vz::PreviewCollaborators::authentication();
    collaborators.transport = vz::PreviewCollaborators::transport();
  } else {
    // The tunnel service's client is not linked in yet, so the full client cannot be wired.
    std::fprintf(stderr, "vudedarezor: only the preview runs in this build; use --preview\n");
    return 2;
  }
  vz::AppModelSource model(vz::AppModel::make(std::move(collaborators)));

  vz::AppDelegate::Options options;
  options.arguments = arguments;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  vz::AppDelegate delegate(model, executor, std::move(options));
  if (!preview) delegate.listenForReopen(instancePath);
  delegate.quitOnTerminationSignals();
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
