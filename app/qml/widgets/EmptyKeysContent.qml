import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// What a screen shows while no key exists: the key emblem, the two ways to
// get a key, and the hint about the bot.
ColumnLayout {
    id: root

    signal addKey
    signal freeKey

    spacing: 0

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 96
        implicitHeight: 96
        radius: 48
        color: OrvuTheme.card
        border.width: 1
        border.color: OrvuTheme.line

        Icon {
            anchors.centerIn: parent
            name: "key_filled"
            color: OrvuTheme.violet
            size: 44
        }
    }

    Label {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 22
        text: Tr.t("home.noKey")
        color: OrvuTheme.text
        font.pixelSize: OrvuTheme.textEmptyTitle
        font.weight: Font.Bold
    }

    Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: Desktop.fitLines(Tr.t("home.noKey.sub"), font, width)
        color: OrvuTheme.muted
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        lineHeight: 1.3
        font.pixelSize: OrvuTheme.textBody
    }

    GradientButton {
        Layout.fillWidth: true
        Layout.topMargin: 28
        text: Tr.t("home.addKey")
        iconName: "plus"
        onClicked: root.addKey()
    }

    GhostButton {
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: Tr.t("home.freeKey")
        iconName: "gift"
        onClicked: root.freeKey()
    }

    Label {
        Layout.fillWidth: true
        Layout.topMargin: 14
        text: Desktop.fitLines(Tr.t("home.botHint"), font, width)
        color: OrvuTheme.muted
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: OrvuTheme.textCaption
    }
}
