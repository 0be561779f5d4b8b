// The main window: the QML content view over the model bridge, 940 x 680 with a minimum of
// 820 x 610, in the dark colour scheme.
#pragma once

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <memory>

#include "app/ui/model_bridge.h"

namespace vz {

class MainWindow final : public QObject {
  Q_OBJECT

 public:
  /// Builds the window hidden, with its content loaded. Needs a QGuiApplication.
  explicit MainWindow(ModelBridge& bridge, QObject* parent = nullptr);
  ~MainWindow() override;

  QQuickView& view() { return *view_; }
  /// The content view's root item; null when the QML failed to load.
  QQuickItem* root() const { return view_->rootObject(); }
  /// The object named `name` in the content, or null.
  QObject* find(const QString& name) const;

  /// Places the window in the middle of its screen's available area.
  void centre();
  /// The rendered content of the window (it must be shown).
  QImage snapshot();

  /// Chooses the control style the views are drawn for; call before the first window is built.
  static void prepareApplication();

 private:
  std::unique_ptr<QQuickView> view_;
};

}  // namespace vz
