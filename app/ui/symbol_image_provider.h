// Serves the window's symbols to QML as "image://symbol/<name>?color=<#aarrggbb>": our own SVG
// icon of that name, tinted in one colour, at the size the view asks for.
#pragma once

#include <QQuickImageProvider>

namespace vz {

class SymbolImageProvider final : public QQuickImageProvider {
 public:
  SymbolImageProvider();

  /// An unknown name gives an empty image of the requested size; without a colour the symbol
  /// is drawn white.
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace vz
