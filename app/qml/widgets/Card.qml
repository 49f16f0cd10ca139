import QtQuick
import Orvu

// The card look: card fill, a 1-pixel line border and the theme's corner radius.
Rectangle {
    property bool highlight: false
    property color highlightBorder: OrvuTheme.autoBorder
    property color highlightFill: OrvuTheme.autoFill

    color: highlight ? highlightFill : OrvuTheme.card
    radius: OrvuTheme.radiusCard
    border.width: OrvuTheme.cardBorderWidth
    border.color: highlight ? highlightBorder : OrvuTheme.line
}
