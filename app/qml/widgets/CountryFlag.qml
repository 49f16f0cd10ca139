import QtQuick
import QtQuick.Controls
import Orvu
import OrvuNative

// A country's flag from the flag-image service. Nothing here draws an emoji:
// a flag whose image cannot be loaded shows its country's letters, and
// anything that is not a country's flag (a globe, another symbol) the globe
// icon, so no screen depends on an emoji font the system may lack.
Item {
    id: root

    property string flag
    property real size: 20

    readonly property string code: Session.countryCode(flag)
    readonly property bool useImage: code !== "" && image.status !== Image.Error
    // Letters and digits a bundled font has; anything else is a symbol.
    readonly property bool plainText: flag !== "" && !/[^\u0020-\u024F\u1000-\u109F]/.test(flag)
    readonly property string shown: useImage ? "image" : code !== "" ? "letters"
        : plainText ? "text" : "globe"

    implicitWidth: shown === "globe" ? size : shown === "text" ? fallback.implicitWidth
        : Math.round(size * 1.35)
    implicitHeight: shown === "text" ? fallback.implicitHeight : size
    width: implicitWidth
    height: implicitHeight

    Label {
        id: fallback
        visible: root.shown === "text"
        // Empty unless shown: laying out a symbol no font here has sends
        // the text engine through every fallback font.
        text: root.shown === "text" ? root.flag : ""
        color: OrvuTheme.text
        font.pixelSize: Math.max(1, Math.round(root.size))
    }

    Rectangle {
        objectName: "flagLetters"
        visible: root.shown === "letters"
        anchors.fill: parent
        radius: 3
        color: OrvuTheme.line
        Label {
            anchors.centerIn: parent
            text: root.code.toUpperCase()
            color: OrvuTheme.text
            font.pixelSize: Math.max(1, Math.round(root.size * 0.5))
            font.weight: Font.DemiBold
        }
    }

    Icon {
        objectName: "flagGlobe"
        visible: root.shown === "globe"
        anchors.fill: parent
        name: "globe"
        size: root.size
        color: OrvuTheme.globeBlue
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
        visible: root.shown === "image"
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
