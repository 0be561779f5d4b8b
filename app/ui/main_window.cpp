/*
 * Builds the QML main window around a ModelBridge. The first window registers the "Model"
 * singleton for the process, and each window attaches its bridge to its own engine as a property
 * that the singleton's factory reads back. The view then gets the symbol image provider, its size
 * and colour, and an icon drawn from the bundled SVG, and finally loads the content. find searches
 * the visual tree and then the object tree for a named item, and centre and snapshot act on the
 * same view.
 */
#include "app/ui/main_window.h"

#include <QGuiApplication>
#include <QPainter>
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

// The key under which each engine carries its window's bridge; the factory reads it back from the
// engine that asks.
constexpr const char* kBridgeProperty = "vzModelBridge";

void registerTypes() {
  // call_once limits registration to the first window, however many are built.
  static std::once_flag once;
  std::call_once(once, [] {
    // Each engine's "Model" is the bridge of the window that engine belongs to. "Theme" and the
    // views come from the compiled-in module.
    qmlRegisterSingletonType<ModelBridge>(
        "VudedareZOR.Bridge", 1, 0, "Model", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
          auto* bridge = engine->property(kBridgeProperty).value<ModelBridge*>();
          // The caller owns the bridge, so the QML engine is told never to delete it.
          QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
          return bridge;
        });
  });
}

}  // namespace

void MainWindow::prepareApplication() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

MainWindow::MainWindow(ModelBridge& bridge, QObject* parent)
    : QObject(parent), view_(std::make_unique<QQuickView>()) {
  registerTypes();
  QQmlEngine* engine = view_->engine();
  // The views' module, compiled in (qrc:/VudedareZOR/qmldir).
  engine->addImportPath(QStringLiteral("qrc:/"));
  // Must come before setSource, because loading the content creates the Model singleton, which
  // reads this property.
  engine->setProperty(kBridgeProperty, QVariant::fromValue(&bridge));
  // The engine takes ownership of the provider.
  engine->addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
  view_->setTitle(QStringLiteral("VudedareZOR"));
  view_->setColor(QColor::fromRgbF(0.035f, 0.027f, 0.065f));
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->setMinimumSize(QSize(820, 610));
  view_->resize(940, 680);
  QSvgRenderer mark(QStringLiteral(":/BrandMark.svg"));
  // Without a valid SVG the window keeps the default icon.
  if (mark.isValid()) {
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    mark.render(&painter);
    // Painting is ended before the image is converted, so the pixmap holds the finished drawing.
    painter.end();
    view_->setIcon(QIcon(QPixmap::fromImage(icon)));
  }
  view_->setSource(QUrl(QStringLiteral("qrc:/VudedareZOR/qml/ContentView.qml")));
  // Load errors are only logged. The window is still built, and root() then returns null.
  for (const auto& error : view_->errors()) qWarning("%s", qPrintable(error.toString()));
}

MainWindow::~MainWindow() = default;

namespace {

// Items made by repeaters and scroll views are found through the visual tree, not the
// object tree.
QObject* findIn(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QObject* found = findIn(child, name)) return found;
  }
  return nullptr;
}

}  // namespace

QObject* MainWindow::find(const QString& name) const {
  QQuickItem* item = root();
  if (!item) return nullptr;
  if (QObject* found = findIn(item, name)) return found;
  // Falls back to the object tree for objects that are not visual items.
  return item->findChild<QObject*>(name);
}

void MainWindow::centre() {
  // A view not yet on a screen is centred on the primary screen; with no screen at all, the window
  // stays where it is.
  QScreen* screen = view_->screen() ? view_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  view_->setPosition(area.center() - QPoint(view_->width() / 2, view_->height() / 2));
}

QImage MainWindow::snapshot() { return view_->grabWindow(); }

}  // namespace vz
