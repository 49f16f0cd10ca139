import QtQuick
import QtQuick.Layouts
import Orvu

// The card a settings row sits on, its content laid out in a row. `tappable`
// adds the pressed look and the tap; `selected` the chosen-option look.
Item {
    id: rowCard
    default property alias content: inner.data
    property bool tappable: false
    property bool selected: false
    property real minHeight: 60
    // Above and below the content; the card never gets lower than minHeight.
    property real padding: 14
    property real rightPadding: 14
    property alias spacing: inner.spacing
    readonly property alias rowWidth: inner.width
    signal tapped()

    Layout.fillWidth: true
    implicitHeight: Math.max(minHeight, inner.implicitHeight + 2 * padding)

    Card {
        anchors.fill: parent
        highlight: rowCard.selected
        highlightBorder: OrvuTheme.violet
        highlightFill: OrvuTheme.tint(OrvuTheme.violet, 0.12)
        border.width: rowCard.selected ? 2 : OrvuTheme.cardBorderWidth
        opacity: rowArea.pressed ? 0.8 : 1
    }
    MouseArea {
        id: rowArea
        anchors.fill: parent
        enabled: rowCard.tappable
        cursorShape: rowCard.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: rowCard.tapped()
    }
    RowLayout {
        id: inner
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: rowCard.rightPadding
        spacing: 14
    }
}
