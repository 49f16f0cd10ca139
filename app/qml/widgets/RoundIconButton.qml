import QtQuick
import Orvu

// An icon in a round touch target, on a faint disc of its colour when `tinted`.
Item {
    id: button
    property string iconName
    property color iconColor: OrvuTheme.muted
    property bool tinted: false
    signal tapped()

    implicitWidth: 38
    implicitHeight: 38

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: button.tinted ? OrvuTheme.tint(button.iconColor, 0.16) : "transparent"
        opacity: area.pressed ? 0.7 : 1
    }
    Icon {
        anchors.centerIn: parent
        name: button.iconName
        color: button.iconColor
        size: 22
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.tapped()
    }
}
