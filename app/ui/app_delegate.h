// The application's shell: owns the window and the tray icon for the whole run, starts the
// model, keeps running when the window closes, and turns every quit into a two-phase quit that
// first lets the model release the VPN connection.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/main_window.h"
#include "app/ui/menu_bar_controller.h"
#include "app/ui/model_bridge.h"
#include "app/ui/model_source.h"
#include "core/async/executor.h"

namespace vz {

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  struct Options {
    /// The process's arguments ("--login-item", "--snapshot PATH", ...).
    std::vector<std::string> arguments;
    /// Whether a tray host is there; without one the window shows at launch and closing it
    /// quits, so the user always has a way back in.
    bool trayAvailable = true;
    std::unique_ptr<AnimationPreference> motion;
    /// Ends the process's event loop; QCoreApplication::quit by default.
    std::function<void()> terminate;
  };

  AppDelegate(ModelSource& model, Executor& executor, Options options, QObject* parent = nullptr);
  ~AppDelegate() override;

  /// Builds the window and the tray icon, shows the window unless this is a login-item launch
  /// outside preview, configures launch at login (outside preview), starts the model and
  /// schedules the preview snapshot.
  void applicationDidFinishLaunching();

  /// Brings the window to the front (the tray's "showApp", a second launch).
  void showWindow();

  /// A quit from the menu, the window manager or a signal. In preview mode, or once the model
  /// has cleaned up, the application ends at once; a quit during the clean-up is ignored;
  /// otherwise the model's `prepareForQuit` runs first and the application ends after it.
  void requestQuit();

  /// Listens at `path` for later launches, which ask this instance to show its window.
  bool listenForReopen(const QString& path);
  /// Asks an instance listening at `path` to show its window; false when none answers.
  static bool askRunningInstanceToShow(const QString& path);
  /// The single-instance socket in the user's runtime directory.
  static QString instanceSocketPath();

  /// Ends the application with the clean-up on SIGTERM and SIGINT (a session logout, Ctrl-C).
  void quitOnTerminationSignals();

  MainWindow* window() { return window_.get(); }
  MenuBarController* menuBar() { return menuBar_.get(); }
  ModelBridge& bridge() { return bridge_; }
  bool cleaningUp() const { return cleaningUp_; }
  bool terminating() const { return terminating_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleSnapshot();
  void writeSnapshot(const QString& path);
  void finishQuit();

  ModelSource& model_;
  Executor& executor_;
  Options options_;
  ModelBridge bridge_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<MenuBarController> menuBar_;
  std::unique_ptr<QLocalServer> reopenServer_;
  std::unique_ptr<QSocketNotifier> signalNotifier_;
  int signalFds_[2] = {-1, -1};
  bool terminating_ = false;
  bool cleaningUp_ = false;
};

}  // namespace vz
