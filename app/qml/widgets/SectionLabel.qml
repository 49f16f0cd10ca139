import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu

// The heading over a group of rows. As a group label (`caps`) it is upper-cased
// at display, spaced and elided (Burmese has no case and comes through unchanged);
// plain, it is a heading in the page's flow and takes `text` as it is.
// Set Layout.topMargin for another gap above it.
Label {
    property string title
    property bool caps: true
    Layout.fillWidth: true
    Layout.topMargin: 14
    Layout.leftMargin: caps ? 4 : 0
    text: caps ? title.toUpperCase() : title
    color: OrvuTheme.muted
    elide: caps ? Text.ElideRight : Text.ElideNone
    font.pixelSize: OrvuTheme.textCaption
    font.weight: Font.DemiBold
    font.letterSpacing: caps ? 1.2 : 0
}
