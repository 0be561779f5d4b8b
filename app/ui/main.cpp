// vudedarezor: the VPN client's window and tray icon.
#include <QApplication>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/model/app_language.h"
#include "app/platform/bundle.h"
#include "app/platform/process_info.h"
#include "app/platform/user_defaults.h"
#include "app/ui/app_delegate.h"
#include "app/ui/main_window.h"
#include "app/ui/preview_source.h"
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

  // The application model's connect, switch, disconnect, sign-out and quit flows, the sign-in
  // session and the tunnel service's client are not linked in yet; until then only the
  // preview runs, on the preview data of PreviewSource.
  if (!preview) {
    std::fprintf(stderr, "vudedarezor: only the preview runs in this build; use --preview\n");
    return 2;
  }

  vz::MainWindow::prepareApplication();
  vz::QtExecutor executor;
  // The same lookup as the model's: the chosen language's table, English for any other code.
  const auto text = [](const std::string& language, const std::string& key) {
    std::string code = "en";
    for (const auto supported : vz::AppLanguage::supported) {
      if (supported == language) code = std::string(supported);
    }
    const auto directory = vz::Bundle::pathForResource(code, "lproj");
    return directory ? vz::Bundle::localizedString(*directory, key) : key;
  };
  vz::PreviewSource model(executor, arguments, text);
  const auto defaults = vz::UserDefaults::standard();
  model.setLanguage(vz::AppLanguage::resolve(defaults ? defaults->string("language") : std::nullopt,
                                             vz::ProcessInfo::preferredLanguages()));

  vz::AppDelegate::Options options;
  options.arguments = arguments;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  vz::AppDelegate delegate(model, executor, std::move(options));
  if (!preview) delegate.listenForReopen(instancePath);
  delegate.quitOnTerminationSignals();
  delegate.applicationDidFinishLaunching();
  return app.exec();
}
