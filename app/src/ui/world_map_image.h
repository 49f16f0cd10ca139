// The faint dotted world map behind Home, as pictures for QML's Image
// ("image://worldmap/WIDTHxHEIGHT@SCALE/RRGGBB"): painted once per size and
// colour and kept in the image cache, where a Canvas repainted it in the frame.
#pragma once

#include <QColor>
#include <QImage>
#include <QQuickImageProvider>
#include <QSizeF>
#include <QStringView>
#include <optional>

namespace orvu {

class WorldMapImages : public QQuickImageProvider {
 public:
  WorldMapImages() : QQuickImageProvider(QQuickImageProvider::Image) {}

  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// What an image id asks for; none when the id is not of the form above.
struct WorldMapRequest {
  QSizeF logical;
  qreal scale = 1;
  QColor color;
};
std::optional<WorldMapRequest> parseWorldMapId(QStringView id);

// The map over `logical` (in items' units) at `scale` pixels per unit, dots in `color`.
QImage paintWorldMap(QSizeF logical, qreal scale, const QColor& color);

}  // namespace orvu
