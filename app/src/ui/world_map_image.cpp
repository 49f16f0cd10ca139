#include "ui/world_map_image.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>
#include <array>
#include <optional>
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

namespace {

// Digits and dots only, as the QML writes them; no sign, no exponent.
std::optional<double> plainNumber(QStringView text) {
  if (text.isEmpty()) return std::nullopt;
  for (QChar c : text) {
    if (!c.isDigit() && c != u'.') return std::nullopt;
  }
  bool ok = false;
  const double value = text.toDouble(&ok);
  if (!ok) return std::nullopt;
  return value;
}

}  // namespace

// Parsed by hand, not by QRegularExpression, so the provider stays safe on
// Qt's image-reader thread (an asynchronous Image): a regex match leaves a
// per-thread stack there, and MinGW's runtime frees such per-thread objects
// before running their destructors, which crashes as the thread ends.
std::optional<WorldMapRequest> parseWorldMapId(QStringView id) {
  const qsizetype cross = id.indexOf(u'x');
  const qsizetype at = id.indexOf(u'@');
  const qsizetype slash = id.indexOf(u'/');
  if (cross < 0 || at < cross || slash < at) return std::nullopt;
  const std::optional<double> width = plainNumber(id.first(cross));
  const std::optional<double> height = plainNumber(id.sliced(cross + 1, at - cross - 1));
  const std::optional<double> scale = plainNumber(id.sliced(at + 1, slash - at - 1));
  const QStringView hex = id.sliced(slash + 1);
  if (!width || !height || !scale || (hex.size() != 6 && hex.size() != 8)) return std::nullopt;
  for (QChar c : hex) {
    if (!c.isDigit() && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) return std::nullopt;
  }
  return WorldMapRequest{QSizeF(*width, *height), *scale,
                         QColor::fromString(QString(u'#') + hex.toString())};
}

QImage WorldMapImages::requestImage(const QString& id, QSize* size, const QSize&) {
  QImage image;
  if (const std::optional<WorldMapRequest> r = parseWorldMapId(id))
    image = paintWorldMap(r->logical, r->scale, r->color);
  if (size) *size = image.size();
  return image;
}

}  // namespace orvu
