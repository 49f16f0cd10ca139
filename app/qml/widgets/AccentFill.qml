import QtQuick
import QtQuick.Shapes
import Orvu

// The accent gradient, top left to bottom right, in a rounded shape.
Shape {
    id: fill
    property real radius: 12
    // Multisampled on a GPU only, for the reason given in Icon.
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
                   && GraphicsInfo.api !== GraphicsInfo.Unknown
    layer.samples: 4
    ShapePath {
        strokeColor: "transparent"
        fillGradient: LinearGradient {
            x1: 0
            y1: 0
            x2: fill.width
            y2: fill.height
            GradientStop { position: 0; color: OrvuTheme.gradientStart }
            GradientStop { position: 1; color: OrvuTheme.gradientEnd }
        }
        PathSvg { path: OrvuTheme.roundedRectPath(fill.width, fill.height, fill.radius) }
    }
}
