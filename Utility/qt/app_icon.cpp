/*
 * Draws the application icon with QPainter in a 256-unit coordinate space that is scaled to each
 * requested size. AppIcon then collects one pixmap per size in kAppIconSizes into a single QIcon.
 */
#include "app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kelvor::ui {

QImage RenderAppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Coordinates are those of the SVG's 256-unit view box.
  painter.scale(size / 256.0, size / 256.0);

  // A vertical gradient runs from the lighter colour at the top to the darker one at the bottom;
  // insetting the tile 8 units on each side leaves a transparent margin.
  QLinearGradient tile(0, 8, 0, 248);
  tile.setColorAt(0, QColor(0x2b, 0x7a, 0x99));
  tile.setColorAt(1, QColor(0x16, 0x48, 0x5c));
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);

  painter.setBrush(QColor(0xb8, 0xc7, 0xcf));
  // Three pins per side, at the same offsets on every edge, so opposite pins line up; each is 16
  // units wide along the edge and 28 units long.
  for (const int along : {86, 120, 154}) {
    painter.drawRoundedRect(QRectF(along, 40, 16, 28), 3, 3);
    painter.drawRoundedRect(QRectF(along, 188, 16, 28), 3, 3);
    painter.drawRoundedRect(QRectF(40, along, 28, 16), 3, 3);
    painter.drawRoundedRect(QRectF(188, along, 28, 16), 3, 3);
  }

  painter.setBrush(QColor(0xee, 0xf3, 0xf6));
  painter.drawRoundedRect(QRectF(64, 64, 128, 128), 14, 14);

  // An upward arrow centred on x = 128 like the chip body: tip at (128, 84), head from 88 to 168
  // wide, and a shaft 32 units wide down to 168.
  QPainterPath arrow;
  arrow.moveTo(128, 84);
  arrow.lineTo(168, 126);
  arrow.lineTo(144, 126);
  arrow.lineTo(144, 168);
  arrow.lineTo(112, 168);
  arrow.lineTo(112, 126);
  arrow.lineTo(88, 126);
  arrow.closeSubpath();
  painter.setBrush(QColor(0xf0, 0xa0, 0x20));
  painter.drawPath(arrow);
  return image;
}

QIcon AppIcon() {
  QIcon icon;
  // At 16 pixels the scale is 16/256 = 0.0625, so the 240-unit tile spans 15 pixels.
  for (const int size : kAppIconSizes) icon.addPixmap(QPixmap::fromImage(RenderAppIcon(size)));
  return icon;
}

}  // namespace kelvor::ui
