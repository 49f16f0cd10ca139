import QtQuick
import QtQuick.Controls
import Orvu

// A modal dialog in the middle of the window: the card look and the title on top.
// The footer is a DialogActions row.
Dialog {
    id: dialog
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true

    background: Rectangle {
        color: OrvuTheme.card
        radius: OrvuTheme.radiusCard
        border.color: OrvuTheme.line
        border.width: 1
    }
    header: Label {
        text: dialog.title
        color: OrvuTheme.text
        leftPadding: 24
        rightPadding: 24
        topPadding: 22
        bottomPadding: 4
        wrapMode: Text.Wrap
        font.pixelSize: OrvuTheme.textTitle
        font.weight: Font.Bold
    }
}
