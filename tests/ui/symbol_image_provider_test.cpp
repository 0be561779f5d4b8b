/*
 * Tests the image provider that draws named vector symbols from the ":/symbols" resources in a
 * colour given in the request. Each request asks for a size and must get it back, drawn in the
 * asked colour or fully transparent when the name does not match a symbol.
 */
#include "app/ui/symbol_image_provider.h"

#include <gtest/gtest.h>

#include <QDir>

#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

// A pixel counts as drawn when its alpha is above 128, so faint antialiased edges are ignored.
int opaquePixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y).alpha() > 128;
  }
  return count;
}

TEST(SymbolImageProvider, EverySymbolDrawsInTheAskedColourAndSize) {
  test::qtApp();
  SymbolImageProvider provider;
  const QStringList names = QDir(":/symbols").entryList({"*.svg"});
  ASSERT_GE(names.size(), 16);
  for (QString name : names) {
    // Drops the ".svg" extension to get the symbol's name; "%23" in the request is the URL-encoded
    // "#".
    name.chop(4);
    SCOPED_TRACE(name.toStdString());
    QSize size;
    const QImage image = provider.requestImage(name + "?color=%23ff0000", &size, QSize(32, 32));
    EXPECT_EQ(size, QSize(32, 32));
    EXPECT_GT(opaquePixels(image), 20);
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Only fully opaque pixels are checked, since antialiased edges blend the colour with
        // transparency.
        if (c.alpha() == 255) {
          ASSERT_EQ(c.rgb(), QColor(Qt::red).rgb());
        }
      }
    }
  }
}

TEST(SymbolImageProvider, UnknownNamesAndPathsDrawNothing) {
  test::qtApp();
  SymbolImageProvider provider;
  // A dotted name, relative and absolute paths and the empty id all still return the asked size
  // with no opaque pixel.
  for (const char* id : {"no.such.symbol", "../BrandMark", "/etc/passwd", ""}) {
    SCOPED_TRACE(id);
    QSize size;
    const QImage image = provider.requestImage(id, &size, QSize(16, 16));
    EXPECT_EQ(size, QSize(16, 16));
    EXPECT_EQ(opaquePixels(image), 0);
  }
}

}  // namespace
}  // namespace vz
