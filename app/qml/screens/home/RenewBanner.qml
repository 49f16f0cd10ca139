import QtQuick
import QtQuick.Layouts
import Orvu
import OrvuNative

// Home's reminder that the plan ends soon, with `text` saying when.
BannerCard {
    id: renew
    property string text
    highlightBorder: OrvuTheme.amber
    highlightFill: OrvuTheme.renewFill
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Icon {
            Layout.alignment: Qt.AlignTop
            name: "bell_ring"
            color: OrvuTheme.amber
            size: 20
        }
        HomeText {
            Layout.fillWidth: true
            text: Desktop.fitLines(renew.text, font, width)
            wrapMode: Text.WordWrap
            lineHeight: 1.2
            font.pixelSize: OrvuTheme.textSmall
        }
    }
    RenewButton {}
}
