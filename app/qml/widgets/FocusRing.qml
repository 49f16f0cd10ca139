import QtQuick
import Orvu

// Where the keyboard is: a ring in the accent around its parent, shown while
// the keyboard (not a click) gave the control its focus: bind `shown` to the
// control's visualFocus.
Rectangle {
    property bool shown: false
    property real inset: 3

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -inset
    radius: 12
    color: "transparent"
    border.width: 2
    border.color: OrvuTheme.violet
    visible: shown
    z: 10
}
