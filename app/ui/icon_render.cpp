// Build-time helper: renders the application icon's SVG into a square PNG for the icon theme.
//   vz_icon_render INPUT.svg OUTPUT.png PIXELS
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vz_icon_render INPUT.svg OUTPUT.png PIXELS\n");
    return 2;
  }
  const int pixels = std::atoi(argv[3]);
  QSvgRenderer svg{QString::fromLocal8Bit(argv[1])};
  if (!svg.isValid() || pixels <= 0 || pixels > 4096) {
    std::fprintf(stderr, "vz_icon_render: cannot render %s\n", argv[1]);
    return 1;
  }
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
  }
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "vz_icon_render: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
