import QtQuick
import QtQuick.Controls
import Orvu

// A screen's title bar across its top. On a pushed screen the title leaves
// room for the shell's back button.
Item {
    property alias title: titleLabel.text
    property bool pushed: false
    anchors.left: parent.left
    anchors.right: parent.right
    height: 52

    Label {
        id: titleLabel
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: parent.pushed ? 56 : 20
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        color: OrvuTheme.text
        elide: Text.ElideRight
        font.pixelSize: OrvuTheme.textHeading
        font.weight: Font.Bold
    }
}
