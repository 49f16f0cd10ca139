import QtQuick
import QtQuick.Controls
import Orvu

// The outlined green button beside a GradientButton.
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

    background: Rectangle {
        radius: 12
        color: root.down ? OrvuTheme.autoFill : "transparent"
        border.width: 1.5
        border.color: OrvuTheme.green
        opacity: root.enabled ? 1 : 0.45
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
                color: OrvuTheme.green
                size: 20
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.text
                color: OrvuTheme.green
                font: root.font
            }
        }
    }
}
