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
    // Painted in the frame that first shows it: the image reader's thread,
    // under Wine, can hold up the end of the app.
    asynchronous: false
    // A map not shown is never painted.
    source: visible && width > 0 && height > 0
        ? "image://worldmap/" + width + "x" + height + "@" + pixelRatio + "/" + dots : ""
}
