import QtQuick
import QtQuick.Layouts
import Orvu
import OrvuNative

// Home's banner once the plan has ended.
BannerCard {
    highlightBorder: OrvuTheme.planEnded
    highlightFill: OrvuTheme.endedFill
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Icon {
            Layout.alignment: Qt.AlignTop
            name: "hourglass"
            color: OrvuTheme.planEnded
            size: 20
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            HomeText {
                Layout.fillWidth: true
                text: Desktop.fitLines(Tr.t("home.expired"), font, width)
                wrapMode: Text.WordWrap
                font.weight: Font.Bold
            }
            HomeText {
                Layout.fillWidth: true
                text: Desktop.fitLines(Tr.t("home.expired.sub"), font, width)
                color: OrvuTheme.muted
                wrapMode: Text.WordWrap
                lineHeight: 1.2
                font.pixelSize: OrvuTheme.textSmall
            }
        }
    }
    RenewButton {}
}
