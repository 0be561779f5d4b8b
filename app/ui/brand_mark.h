// The brand mark: a five-pointed star with a lightning bolt cut out, drawn in code for the tray
// icon and the application icon.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>

namespace vz::BrandMark {

/// The mark's two polygons on a square of side `size` (y down), to be filled with the even-odd
/// rule so that the bolt is cut out of the star.
QPainterPath path(qreal size);

/// The mark filled with `colour` on a transparent square image of `pixels` per side.
QImage render(int pixels, const QColor& colour);

}  // namespace vz::BrandMark
