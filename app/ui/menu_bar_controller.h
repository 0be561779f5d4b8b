// The application's tray icon: the brand mark, grey while not connected and pulsing between
// purple and grey every three seconds while connected, with a menu rebuilt on each opening.
#pragma once

#include <QColor>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/ui/animation_preference.h"
#include "app/ui/model_bridge.h"
#include "core/async/executor.h"

namespace vz {

/// Follows the model's phase and language and the desktop's animation setting. The icon is
/// redrawn 20 times a second only while connected with animations on; otherwise no timer runs.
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

  /// The icon's colour now.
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

  ModelBridge& model_;
  Executor& clock_;
  std::unique_ptr<AnimationPreference> motion_;
  std::function<void()> showWindow_;
  std::function<void()> quit_;
  QMenu menu_;
  QSystemTrayIcon item_;
  QTimer animation_;
  Uptime animationStart_;
};

}  // namespace vz
