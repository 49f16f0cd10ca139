import QtQuick
import QtQuick.Layouts
import Orvu
import OrvuNative

// A settings row with a switch at its right. The owner decides the value:
// a flip only reports `toggled`, and the switch goes back to showing `checked`.
RowCard {
    id: switchRow
    property string switchName
    property string icon
    property color iconColor: OrvuTheme.violet
    property string title
    property string subtitle
    property int titleWeight: Font.Medium
    // Evens out the lines of title and subtitle (see Desktop.fitLines).
    property bool fitText: false
    property bool checked: false
    property bool switchEnabled: true
    signal toggled(bool on)

    RowIcon {
        name: switchRow.icon
        color: switchRow.iconColor
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        RowLabel {
            text: switchRow.fitText ? Desktop.fitLines(switchRow.title, font, width) : switchRow.title
            font.weight: switchRow.titleWeight
        }
        RowLabel {
            sub: true
            visible: switchRow.subtitle !== ""
            text: switchRow.fitText ? Desktop.fitLines(switchRow.subtitle, font, width) : switchRow.subtitle
        }
    }
    ToggleSwitch {
        objectName: switchRow.switchName
        Layout.minimumWidth: Math.ceil(implicitWidth)
        enabled: switchRow.switchEnabled
        checked: switchRow.checked
        onToggled: {
            const on = checked
            checked = Qt.binding(() => switchRow.checked)
            switchRow.toggled(on)
        }
    }
}
