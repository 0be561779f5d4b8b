/*
 * Builds the brand mark as a single path: a star polygon and a bolt polygon, defined on a 40-unit
 * grid and scaled to the requested size. The mark is then filled onto a transparent square image.
 * render passes its own pixel size to path, so the mark always fills the whole image.
 */
#include "app/ui/brand_mark.h"

#include <QPainter>
#include <QPointF>
#include <array>

namespace vz::BrandMark {

namespace {

// Both polygons on a 40 x 40 grid.
constexpr std::array<QPointF, 10> kStar{{{20, 2},
                                         {25, 14},
                                         {38, 16},
                                         {28, 25},
                                         {30, 38},
                                         {20, 31},
                                         {8, 38},
                                         {11, 25},
                                         {2, 16},
                                         {15, 14}}};
// The bolt lies within the star. Under the even-odd fill its area is covered twice and so stays
// empty.
constexpr std::array<QPointF, 6> kBolt{
    {{22, 10}, {13, 23}, {20, 23}, {18, 32}, {29, 16}, {21, 16}}};

template <std::size_t N>
void addPolygon(QPainterPath& path, const std::array<QPointF, N>& points, qreal scale) {
  path.moveTo(points[0] * scale);
  for (std::size_t i = 1; i < N; ++i) path.lineTo(points[i] * scale);
  // Each polygon is closed as its own subpath, so the fill rule can cancel their overlap.
  path.closeSubpath();
}

}  // namespace

QPainterPath path(qreal size) {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  // For a 64-pixel image the scale is 1.6, so the star's top point (20, 2) lands at (32, 3.2).
  const qreal scale = size / 40.0;
  addPolygon(path, kStar, scale);
  addPolygon(path, kBolt, scale);
  return path;
}

QImage render(int pixels, const QColor& colour) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path(pixels), colour);
  return image;
}

}  // namespace vz::BrandMark
