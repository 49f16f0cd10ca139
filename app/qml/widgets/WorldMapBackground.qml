import QtQuick
import Orvu

// A faint dotted world map; takes no input, so taps reach what lies under it.
// The app paints it once per size (image://worldmap) and the image cache keeps
// it, so no frame waits on drawing it again.
Image {
    id: root

    readonly property real pixelRatio: Screen.devicePixelRatio
    readonly property string dots: OrvuTheme.text.toString().substring(1)

    enabled: false
    cache: true
    // Painted off the GUI thread: a frame drawn before it is done lacks only
    // the faint dots.
    asynchronous: true
    // A map not shown is never painted.
    source: visible && width > 0 && height > 0
        ? "image://worldmap/" + width + "x" + height + "@" + pixelRatio + "/" + dots : ""
}
