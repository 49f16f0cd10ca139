import QtQuick
import QtQuick.Controls
import Orvu

// Drawn here rather than by the style, so the on colour is the theme's green everywhere.
Switch {
    id: toggleControl
    padding: 4
    spacing: 0
    implicitWidth: 54
    implicitHeight: 34

    FocusRing {
        shown: toggleControl.visualFocus
        inset: 0
        radius: height / 2
    }
    indicator: Rectangle {
        x: toggleControl.leftPadding
        y: toggleControl.topPadding + (toggleControl.availableHeight - height) / 2
        implicitWidth: 46
        implicitHeight: 26
        radius: height / 2
        color: toggleControl.checked ? OrvuTheme.green : OrvuTheme.line
        border.width: toggleControl.checked ? 0 : 1
        border.color: OrvuTheme.muted
        opacity: toggleControl.enabled ? 1 : 0.45

        Rectangle {
            width: 20
            height: 20
            radius: 10
            y: 3
            x: toggleControl.checked ? parent.width - width - 3 : 3
            color: toggleControl.checked ? OrvuTheme.white : OrvuTheme.muted
            Behavior on x {
                NumberAnimation { duration: 120 }
            }
        }
    }
    contentItem: Item {}
}
