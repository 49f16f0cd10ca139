import QtQuick
import Orvu
import OrvuNative

// A country's flag from the flag-image service; anything that is not a
// country's flag (a globe, plain text) is shown as text, and so is a flag
// whose image cannot be loaded.
Item {
    id: root

    property string flag
    property real size: 20

    readonly property string code: Session.countryCode(flag)
    readonly property bool useImage: code !== "" && image.status !== Image.Error

    implicitWidth: useImage ? Math.round(size * 1.35) : fallback.implicitWidth
    implicitHeight: useImage ? size : fallback.implicitHeight
    width: implicitWidth
    height: implicitHeight

    Text {
        id: fallback
        visible: !root.useImage
        text: root.flag
        color: OrvuTheme.text
        font.family: OrvuTheme.fontFamily
        font.pixelSize: Math.max(1, Math.round(root.size))
    }

    // Loads the picture; the canvas draws it with curved corners.
    Image {
        id: image
        visible: false
        source: root.code !== "" ? Session.flagImageBaseUrl + "/w80/" + root.code + ".png" : ""
        asynchronous: true
        cache: true
        onStatusChanged: canvas.requestPaint()
    }

    Canvas {
        id: canvas
        visible: root.useImage
        anchors.fill: parent
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            if (image.status !== Image.Ready)
                return;
            const r = 3;
            ctx.beginPath();
            ctx.roundedRect(0, 0, width, height, r, r);
            ctx.clip();
            ctx.drawImage(image, 0, 0, width, height);
        }
    }
}
