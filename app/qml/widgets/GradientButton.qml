import QtQuick
import QtQuick.Controls
import Orvu

// The primary button: the accent gradient with white text and an optional icon.
AbstractButton {
    id: root

    property string iconName

    implicitWidth: Math.max(120, implicitContentWidth + 40)
    implicitHeight: 48
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()

    FocusRing {
        shown: root.visualFocus
        radius: 14
    }
    font.pixelSize: OrvuTheme.textRow
    font.weight: Font.DemiBold

    background: Item {
        opacity: root.enabled ? (root.down ? 0.85 : 1) : 0.45

        AccentFill {
            anchors.fill: parent
        }
    }

    contentItem: Item {
        implicitWidth: children[0].implicitWidth
        implicitHeight: children[0].implicitHeight

        Row {
            anchors.centerIn: parent
            spacing: 8

            Icon {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.iconName !== ""
                name: root.iconName
                color: OrvuTheme.white
                size: 20
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.text
                color: OrvuTheme.white
                font: root.font
            }
        }
    }
}
