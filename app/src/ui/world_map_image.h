// The faint dotted world map behind Home, as pictures for QML's Image
// ("image://worldmap/WIDTHxHEIGHT@SCALE/RRGGBB"): painted once per size and
// colour and kept in the image cache, where a Canvas repainted it in the frame.
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QSizeF>

namespace orvu {

class WorldMapImages : public QQuickImageProvider {
 public:
  WorldMapImages() : QQuickImageProvider(QQuickImageProvider::Image) {}

  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The map over `logical` (in items' units) at `scale` pixels per unit, dots in `color`.
QImage paintWorldMap(QSizeF logical, qreal scale, const QColor& color);

}  // namespace orvu
