import QtQuick
import Orvu

// Three bottom-aligned bars; bar k is lit when the level is at least k.
Row {
    id: root

    property int level: 0
    property color color: OrvuTheme.muted

    spacing: 2

    Rectangle {
        anchors.bottom: parent.bottom
        width: 3
        height: 6
        radius: 1
        color: root.level >= 1 ? root.color : OrvuTheme.line
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: 3
        height: 10
        radius: 1
        color: root.level >= 2 ? root.color : OrvuTheme.line
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: 3
        height: 14
        radius: 1
        color: root.level >= 3 ? root.color : OrvuTheme.line
    }
}
