import QtQuick
import QtQuick.Controls
import Orvu

// Home's text: the theme's text colour at body size.
Label {
    color: OrvuTheme.text
    font.pixelSize: OrvuTheme.textBody
}
