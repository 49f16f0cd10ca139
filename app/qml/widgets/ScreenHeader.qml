import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu

// A screen's title bar across its top, placed on its own or as the first row
// of a column layout. On a pushed screen the title leaves room for the shell's
// back button.
Item {
    property alias title: titleLabel.text
    property bool pushed: false
    width: parent ? parent.width : 0
    implicitHeight: 52
    height: implicitHeight
    Layout.fillWidth: true

    Label {
        id: titleLabel
        x: parent.pushed ? 56 : 20
        width: parent.width - x - 20
        anchors.verticalCenter: parent.verticalCenter
        color: OrvuTheme.text
        elide: Text.ElideRight
        font.pixelSize: OrvuTheme.textHeading
        font.weight: Font.Bold
    }
}
