import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu

// A settings row's title, or with `sub` the muted line under it. Wrapped as
// it comes: a row that wants its lines evened out passes its text through
// Desktop.fitLines itself.
Label {
    property bool sub: false
    Layout.fillWidth: true
    color: sub ? OrvuTheme.muted : OrvuTheme.text
    wrapMode: Text.Wrap
    font.pixelSize: sub ? OrvuTheme.textCaption : OrvuTheme.textRow
    font.weight: sub ? Font.Normal : Font.Medium
}
