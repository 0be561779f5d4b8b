#include "app/ui/main_window.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QScreen>
#include <QSvgRenderer>
#include <QtQml>
#include <mutex>

#include "app/ui/symbol_image_provider.h"

namespace vz {

namespace {

constexpr const char* kBridgeProperty = "vzModelBridge";

void registerTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each engine's "Model" is the bridge of the window that engine belongs to.
    qmlRegisterSingletonType<ModelBridge>(
        "VudedareZOR.Bridge", 1, 0, "Model", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
          auto* bridge = engine->property(kBridgeProperty).value<ModelBridge*>();
          QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
          return bridge;
        });
    qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/qml/Theme.qml")), "VudedareZOR", 1, 0,
                             "Theme");
  });
}

}  // namespace

void MainWindow::prepareApplication() {
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  QPalette dark;
  const QColor base = QColor::fromRgbF(0.035f, 0.027f, 0.065f);
  const QColor accent = QColor::fromRgbF(0.65f, 0.39f, 1.0f);
  dark.setColor(QPalette::Window, base);
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x1d, 0x1a, 0x2b));
  dark.setColor(QPalette::AlternateBase, QColor(0x25, 0x21, 0x36));
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 64));
  dark.setColor(QPalette::Button, QColor(0x2c, 0x28, 0x3d));
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::BrightText, Qt::white);
  dark.setColor(QPalette::Highlight, accent);
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Light, QColor(0x4a, 0x44, 0x63));
  dark.setColor(QPalette::Midlight, QColor(0x3a, 0x35, 0x4f));
  dark.setColor(QPalette::Mid, QColor(0x2c, 0x28, 0x3d));
  dark.setColor(QPalette::Dark, QColor(0x16, 0x14, 0x22));
  dark.setColor(QPalette::Shadow, Qt::black);
  dark.setColor(QPalette::ToolTipBase, QColor(0x2c, 0x28, 0x3d));
  dark.setColor(QPalette::ToolTipText, Qt::white);
  dark.setColor(QPalette::Disabled, QPalette::Text, QColor(255, 255, 255, 90));
  dark.setColor(QPalette::Disabled, QPalette::WindowText, QColor(255, 255, 255, 90));
  dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(255, 255, 255, 90));
  QGuiApplication::setPalette(dark);
}

MainWindow::MainWindow(ModelBridge& bridge, QObject* parent)
    : QObject(parent), view_(std::make_unique<QQuickView>()) {
  registerTypes();
  QQmlEngine* engine = view_->engine();
  engine->setProperty(kBridgeProperty, QVariant::fromValue(&bridge));
  engine->addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  view_->setTitle(QStringLiteral("VudedareZOR"));
  view_->setColor(QColor::fromRgbF(0.035f, 0.027f, 0.065f));
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->setMinimumSize(QSize(820, 610));
  view_->resize(940, 680);
  QSvgRenderer mark(QStringLiteral(":/BrandMark.svg"));
  if (mark.isValid()) {
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    mark.render(&painter);
    painter.end();
    view_->setIcon(QIcon(QPixmap::fromImage(icon)));
  }
  view_->setSource(QUrl(QStringLiteral("qrc:/qml/ContentView.qml")));
  for (const auto& error : view_->errors()) qWarning("%s", qPrintable(error.toString()));
}

MainWindow::~MainWindow() = default;

QObject* MainWindow::find(const QString& name) const {
  QQuickItem* item = root();
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  return item->findChild<QObject*>(name);
}

void MainWindow::centre() {
  QScreen* screen = view_->screen() ? view_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  view_->setPosition(area.center() - QPoint(view_->width() / 2, view_->height() / 2));
}

QImage MainWindow::snapshot() { return view_->grabWindow(); }

}  // namespace vz
