#include "ui/world_map_image.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QtMath>
#include <array>
#include <string_view>

namespace orvu {
namespace {

// One character per cell, 48 columns: "#" is land, where a dot goes.
constexpr std::array<std::string_view, 22> kRows = {
    ".....##..............####............##########.",
    "...#########.......################......######.",
    "..###########.....###################....#####..",
    "...#########.....###.#################..#######..",
    "....########.....#####################.#######...",
    ".....#######.......#####.############.######.....",
    "......######........#####.##########.#####.......",
    ".......####.........####################.........",
    "........##..........####################.........",
    ".........#..........###################..........",
    ".........##.........#############.###............",
    ".........###........###########.##...............",
    ".........####.......#########.....................",
    "..........####......########............##.......",
    "..........####.....######............######......",
    "...........###.....#####............########.....",
    "...........###......###.............#######......",
    "...........##........#..............#####........",
    "...........#.........................##..........",
    "..........#......................................",
    ".........#.......................................",
    ".................................................",
};
constexpr int kColumns = 48;

}  // namespace

QImage paintWorldMap(QSizeF logical, qreal scale, const QColor& color) {
  const QSize pixels(qCeil(logical.width() * scale), qCeil(logical.height() * scale));
  if (pixels.isEmpty() || scale <= 0) return {};
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const qreal w = logical.width() / kColumns;
  const qreal h = logical.height() / qreal(kRows.size());
  const qreal r = 0.34 * qMin(w, h);
  if (r <= 0) return image;
  // One path of whole circles, filled once, as the canvas that drew it before did.
  QPainterPath dots;
  for (size_t i = 0; i < kRows.size(); ++i) {
    const std::string_view row = kRows[i];
    const size_t n = qMin(size_t(kColumns), row.size());
    for (size_t j = 0; j < n; ++j) {
      if (row[j] != '#') continue;
      const qreal cx = (qreal(j) + 0.5) * w;
      const qreal cy = (qreal(i) + 0.5) * h;
      dots.moveTo(cx + r, cy);
      dots.arcTo(QRectF(cx - r, cy - r, 2 * r, 2 * r), 0, 360);
    }
  }
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  p.fillPath(dots, color);
  return image;
}

QImage WorldMapImages::requestImage(const QString& id, QSize* size, const QSize&) {
  static const QRegularExpression form(
      QStringLiteral("^([0-9.]+)x([0-9.]+)@([0-9.]+)/([0-9A-Fa-f]{6}|[0-9A-Fa-f]{8})$"));
  const QRegularExpressionMatch m = form.match(id);
  QImage image;
  if (m.hasMatch()) {
    image =
        paintWorldMap(QSizeF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                      m.captured(3).toDouble(), QColor::fromString(QString(u'#') + m.captured(4)));
  }
  if (size) *size = image.size();
  return image;
}

}  // namespace orvu
