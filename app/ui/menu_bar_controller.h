// The application's tray icon: the brand mark, grey while not connected and pulsing between
// purple and grey every three seconds while connected, with a menu brought up to date on each
// opening.
#pragma once

#include <QAction>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "app/ui/animation_preference.h"
#include "app/ui/model_bridge.h"
#include "core/async/executor.h"

namespace vz {

/// Follows the model's phase and language and the desktop's animation setting. The pulse ticks 20
/// times a second only while connected with animations on; otherwise no timer runs. Its frames
/// are drawn once each and the icon is set only when the frame changes. A left click on the icon,
/// or the tray host's "activate", opens the menu as the right button does.
class MenuBarController final : public QObject {
  Q_OBJECT

 public:
  /// `clock` gives the uptime the pulse is timed on; `showWindow` brings the window to the
  /// front; `quit` starts the application's orderly quit. The menu's entries are made here and
  /// kept for the controller's life, so an open menu, or a tray host that mirrors it, keeps the
  /// entry the user is choosing across phase and language changes.
  MenuBarController(ModelBridge& model, Executor& clock,
                    std::unique_ptr<AnimationPreference> motion, std::function<void()> showWindow,
                    std::function<void()> quit, QObject* parent = nullptr);
  ~MenuBarController() override;

  static QColor purple();
  static QColor grey();

  /// The icon's colour now: the pulse's blend, in steps of at most one 8-bit level per channel.
  QColor currentColour() const;
  bool pulsing() const { return animation_.isActive(); }
  QSystemTrayIcon& item() { return item_; }
  QMenu& menu() { return menu_; }
  /// The tooltip, "VudedareZOR — " and the phase's text.
  QString toolTip() const { return item_.toolTip(); }

  /// Retitles the entries for the current phase and language (also done when the menu opens).
  /// Disconnect is enabled only while it applies. It shows only then too, but while the menu is
  /// on screen it keeps its row, so no entry moves under the pointer.
  void refreshMenu();

 private:
  void update();
  void renderIcon();
  void openMenu();
  // Which of the pulse's frames shows now: 0 is grey, pulseSteps_ purple.
  int pulseStep() const;

  ModelBridge& model_;
  Executor& clock_;
  std::unique_ptr<AnimationPreference> motion_;
  std::function<void()> showWindow_;
  std::function<void()> quit_;
  QMenu menu_;
  QAction* status_ = nullptr;
  QAction* showApp_ = nullptr;
  QAction* disconnect_ = nullptr;
  QAction* quitEntry_ = nullptr;
  QSystemTrayIcon item_;
  QTimer animation_{this};
  Uptime animationStart_;
  int pulseSteps_;
  // The icon for each step, drawn the first time it shows.
  std::vector<QIcon> frames_;
  int shownStep_ = -1;
};

}  // namespace vz
