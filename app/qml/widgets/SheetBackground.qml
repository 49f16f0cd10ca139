import QtQuick
import Orvu

// A bottom sheet's card: rounded at the top, square where it meets the window's edge.
Item {
    Rectangle {
        anchors.fill: parent
        radius: 22
        color: OrvuTheme.card
        border.color: OrvuTheme.line
        border.width: 1
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 24
        color: OrvuTheme.card
    }
}
