import QtQuick
import QtQuick.Controls
import Orvu

// A text button in a dialog's footer, in the colour of what it does.
Button {
    id: action
    property color tint: OrvuTheme.muted
    flat: true
    width: Math.min(implicitWidth, parent ? parent.width - 24 : implicitWidth)
    contentItem: Label {
        text: action.text
        color: action.tint
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: OrvuTheme.textBody
        font.weight: Font.DemiBold
    }
}
