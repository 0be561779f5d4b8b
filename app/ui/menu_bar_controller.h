// The application's tray icon: the brand mark, grey while not connected and pulsing between
// purple and grey every three seconds while connected, with a menu rebuilt on each opening.
#pragma once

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
  /// front; `quit` starts the application's orderly quit.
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

  /// Empties the menu and fills it for the current phase (also done when it opens).
  void rebuildMenu();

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
  QSystemTrayIcon item_;
  QTimer animation_{this};
  Uptime animationStart_;
  int pulseSteps_;
  // The icon for each step, drawn the first time it shows.
  std::vector<QIcon> frames_;
  int shownStep_ = -1;
};

}  // namespace vz
