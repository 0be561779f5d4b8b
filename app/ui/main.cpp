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
#include "core/direct_transport.h"
#include "core/endpoint_resolver.h"
#include "core/url_policy.h"

namespace {

// The tunnel service reaches the API and identity hosts at the addresses the client resolved.
// A development build's connect-to override (empty in a release build) names those addresses
// for hosts that only the simulated service knows; every other host goes to the system.
vz::Task<std::string> resolveWithConnectTo(std::vector<std::string> connectTo, std::string host) {
  for (const auto& entry : connectTo) {
    // HOST:PORT:CONNECT-HOST:CONNECT-PORT
    const auto first = entry.find(':');
    const auto second = first == std::string::npos ? first : entry.find(':', first + 1);
    const auto third = second == std::string::npos ? second : entry.find(':', second + 1);
    if (third == std::string::npos || entry.compare(0, first, host) != 0 || first != host.size()) {
      continue;
    }
    std::string address = entry.substr(second + 1, third - second - 1);
    if (vz::isIPv4Literal(address)) co_return address;
  }
  co_return co_await vz::EndpointResolver::resolve(std::move(host));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  vz::ProcessInfo::setArguments(arguments);
  const bool preview =
      std::find(arguments.begin(), arguments.end(), "--preview") != arguments.end();

  // Qt's X11 backing store shares a window's pixels with the server through MIT-SHM and, before
  // repainting a region the server may still be reading, waits for a round trip. The tray icon's
  // pulse repaints the same region 20 times a second, and that round trip tripled the wake-ups
  // of each frame; sent in the request, a frame costs one. The variable is read once, when the
  // display connection opens; a setting of the user's own is kept, and processes started from
  // here do not inherit ours.
  const bool sharedImagesChosen = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
  if (!sharedImagesChosen) qputenv("QT_XCB_NO_MITSHM", "1");
  QApplication app(argc, argv);
  if (!sharedImagesChosen) qunsetenv("QT_XCB_NO_MITSHM");
  QApplication::setApplicationName(QStringLiteral("VudedareZOR"));
  QApplication::setDesktopFileName(QStringLiteral("vudedarezor"));
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch shows the running instance's window and ends. Preview runs (snapshots,
  // screenshots) stand alone and neither ask nor answer.
  const QString instancePath = preview ? QString() : vz::AppDelegate::instanceSocketPath();
  if (!preview && vz::AppDelegate::askRunningInstanceToShow(instancePath)) return 0;

  vz::MainWindow::prepareApplication();
  // Everything below runs on the executor or posts to it, and ends before it.
  vz::QtExecutor executor;
  int status = 0;
  {
    // The model's transport is also its sign-in session's; it outlives every task of the model.
    std::shared_ptr<vz::HTTPTransport> transport;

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
          vz::ActivationSettings::fromBundle(),
          [connectTo = vz::DirectTransport::Options::fromEnvironment().connectTo](
              std::string host) { return resolveWithConnectTo(connectTo, std::move(host)); });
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
    status = app.exec();
    // The model's tasks end first, while what they refer to is alive. Then, as this block
    // closes, the model, the sign-in session and the tunnel controller go: a reply that the
    // tunnel service sends meanwhile still finds the executor alive.
    executor.discardPending();
  }
  return status;
}
