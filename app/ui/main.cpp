// vudedarezor: the VPN client's window and tray icon.
#include <QApplication>
#include <QSystemTrayIcon>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/auth/authentication.h"
#include "app/model/app_model.h"
#include "app/platform/process_info.h"
#include "app/platform/xdg_url_opener.h"
#include "app/system/extension_activation.h"
#include "app/system/linux/tunnel_service_extension_requests.h"
#include "app/system/linux/tunnel_service_preferences.h"
#include "app/system/login_item_controller.h"
#include "app/system/routed_transport.h"
#include "app/system/tunnel_controller.h"
#include "app/ui/app_delegate.h"
#include "app/ui/app_model_source.h"
#include "app/ui/main_window.h"
#include "app/ui/preview_collaborators.h"
#include "app/ui/qt_executor.h"
#include "app/ui/window_activator.h"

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
  // The model's transport is also its sign-in session's; it outlives every task of the model.
  std::shared_ptr<vz::HTTPTransport> transport;
  vz::QtExecutor executor;

  vz::AppModel::Collaborators collaborators;
  collaborators.executor = &executor;
  collaborators.loginItem = std::make_shared<vz::LoginItemController>();
  auto activator = std::make_shared<vz::WindowActivator>();
  if (preview) {
    // Preview mode shows fixed data and reaches no tunnel, sign-in session or server.
    collaborators.tunnel = vz::PreviewCollaborators::tunnel();
    collaborators.auth = vz::PreviewCollaborators::authentication();
    transport = vz::PreviewCollaborators::transport();
  } else {
    auto tunnel = std::make_shared<vz::TunnelController>(
        executor, std::make_shared<vz::TunnelServicePreferences>(executor),
        std::make_shared<vz::TunnelServiceExtensionRequests>(executor),
        vz::ActivationSettings::fromBundle());
    transport = std::make_shared<vz::RoutedTransport>(tunnel);
    auto opener = std::make_shared<vz::XdgURLOpener>();
    auto auth = vz::Authentication::make(*transport, vz::Authentication::makeDefaultKeychain(),
                                         {.urlOpener = opener, .exchangeTransport = nullptr});
    auth->setActivator(activator);
    collaborators.tunnel = tunnel;
    collaborators.auth = auth;
    collaborators.urlOpener = opener;
  }
  collaborators.transport = transport;
  vz::AppModelSource model(vz::AppModel::make(std::move(collaborators)));

  vz::AppDelegate::Options options;
  options.arguments = arguments;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  vz::AppDelegate delegate(model, executor, std::move(options));
  activator->setDelegate(&delegate);
  if (!preview) delegate.listenForReopen(instancePath);
  delegate.quitOnTerminationSignals();
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
