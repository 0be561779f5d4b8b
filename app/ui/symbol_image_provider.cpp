/*
 * Parses a symbol id into a name and an optional query, and takes the tint from its `color` item,
 * falling back to white. The SVG resource of that name is drawn into a transparent image of the
 * requested or default size. A SourceIn fill then recolours only the pixels the symbol covered.
 */
#include "app/ui/symbol_image_provider.h"

#include <QColor>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrlQuery>

namespace vz {

SymbolImageProvider::SymbolImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage SymbolImageProvider::requestImage(const QString& id, QSize* size,
                                         const QSize& requestedSize) {
  const auto query = id.indexOf(QLatin1Char('?'));
  // With no '?', `indexOf` returns -1, and `left(-1)` yields the whole id as the name.
  const QString name = id.left(query);
  QColor colour(Qt::white);
  if (query >= 0) {
    const QUrlQuery options(id.mid(query + 1));
    const QColor asked(options.queryItemValue(QStringLiteral("color"), QUrl::FullyDecoded));
    // An unparsable colour is ignored and the default white is kept.
    if (asked.isValid()) colour = asked;
  }
  const QSize pixels =
      requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  // The clear fill is what an unknown or rejected name returns.
  image.fill(Qt::transparent);
  // Names are looked up in the compiled-in resources only, so a view cannot reach other files.
  if (!name.contains(QLatin1Char('/'))) {
    QSvgRenderer renderer(QStringLiteral(":/symbols/%1.svg").arg(name));
    if (renderer.isValid()) {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      renderer.render(&painter);
      // SourceIn keeps each pixel's alpha from the symbol and takes its colour from the fill,
      // which tints the shape without touching the background.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), colour);
    }
  }
  if (size) *size = pixels;
  return image;
}

}  // namespace vz
