import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The engine's and the service's own words, to read or send to support.
Popup {
    id: sheet
    objectName: "failureSheet"
    readonly property string report: Session.failureDetail !== ""
        ? Session.failureMessage + "\n" + Session.failureDetail : Session.failureMessage

    parent: Overlay.overlay
    width: parent ? parent.width : 400
    height: Math.min(implicitHeight, parent ? parent.height * 0.8 : 480)
    x: 0
    y: parent ? parent.height - height : 0
    modal: true
    focus: true
    padding: 24
    topPadding: 28
    bottomPadding: 24

    background: SheetBackground {}

    contentItem: ColumnLayout {
        spacing: 12
        HomeText {
            Layout.fillWidth: true
            text: Desktop.fitLines(Tr.t("home.detailsTitle"), font, width)
            wrapMode: Text.WordWrap
            font.pixelSize: OrvuTheme.textTitle
            font.weight: Font.Bold
        }
        HomeText {
            Layout.fillWidth: true
            text: Desktop.fitLines(Tr.t("home.detailsSub"), font, width)
            color: OrvuTheme.muted
            wrapMode: Text.WordWrap
            lineHeight: 1.2
            font.pixelSize: OrvuTheme.textSmall
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumHeight: 260
            TextArea {
                objectName: "failureDetails"
                text: sheet.report
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: OrvuTheme.text
                font.pixelSize: OrvuTheme.textSmall
                background: Rectangle {
                    radius: 10
                    color: OrvuTheme.bg
                    border.color: OrvuTheme.line
                    border.width: 1
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            GradientButton {
                objectName: "failureDetailsCopy"
                Layout.fillWidth: true
                iconName: "copy"
                text: Tr.t("common.copy")
                onClicked: {
                    Desktop.copyText(sheet.report);
                    Notice.show(Tr.t("common.copied"));
                }
            }
            GhostButton {
                objectName: "failureDetailsClose"
                Layout.fillWidth: true
                text: Tr.t("common.close")
                onClicked: sheet.close()
            }
        }
    }
}
