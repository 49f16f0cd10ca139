import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The page that adds a key: through the provider's bot or by pasting a link.
Rectangle {
    id: root
    objectName: "importScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    function openTelegram() {
        // Neither awaited nor checked: the pairing itself reports back later.
        Desktop.openUrl(VpnKeys.beginPairing())
    }

    function pasteFlow() {
        pasteDialog.begin()
    }

    // The screenshot run opens the dialog by this name.
    function openPasteDialog() {
        pasteFlow()
    }

    // Called with the dialog's whole text when the user chose to add it.
    function importText(text) {
        if (text.trim().length === 0)
            return
        root.importTicket = VpnKeys.importFromRaw(text)
    }

    property int importTicket: 0

    // Gone with this page, so a late result shows nothing.
    Connections {
        target: VpnKeys
        function onImported(ticket, outcome, count, protocols) {
            if (ticket !== root.importTicket)
                return
            if (outcome === Vpn.KeyRefused || outcome === Vpn.PluginRefused) {
                Notice.show(Tr.t("imp.badKey"), { subtitle: Tr.t(outcome === Vpn.PluginRefused ? "imp.badKey.plugin" : "imp.badKey.sub"), icon: "error",
                                                   iconColor: OrvuTheme.red, duration: 3000 })
                return
            }
            if (outcome === Vpn.ImportedExpired)
                Notice.show(Tr.t("imp.okExpired"), { subtitle: Tr.t("imp.okExpired.sub"), duration: 2600 })
            else
                Notice.show(Tr.t("imp.ok"), {
                                subtitle: count === 1 ? Tr.t("imp.ok.one", { p: protocols })
                                                      : Tr.t("imp.ok.many", { n: count, p: protocols }),
                                duration: 2600 })
            Nav.pop()
        }
    }

    Flickable {
        id: scroller
        objectName: "importScroller"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, page.implicitHeight + page.y + 28)
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: page
            x: 20
            // Leaves the shell's back button, which sits over a pushed page's top left, its room.
            y: root.pushed ? 56 : 20
            width: scroller.width - 40
            height: scroller.contentHeight - y - 28
            spacing: 14

            Label {
                Layout.fillWidth: true
                text: Desktop.fitLines(Tr.t("imp.title"), font, width)
                color: OrvuTheme.text
                wrapMode: Text.Wrap
                font.pixelSize: OrvuTheme.textHero
                font.weight: Font.Bold
            }
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                text: Desktop.fitLines(Tr.t("imp.sub"), font, width)
                color: OrvuTheme.muted
                wrapMode: Text.Wrap
                font.pixelSize: OrvuTheme.textBody
            }

            OptionCard {
                objectName: "telegramOption"
                Layout.fillWidth: true
                icon: "send"
                iconColor: OrvuTheme.blue
                title: Tr.t("imp.tg")
                badge: Tr.t("imp.tg.badge")
                subtitle: Tr.t("imp.tg.sub")
                highlight: true
                onTapped: root.openTelegram()
            }
            OptionCard {
                objectName: "pasteOption"
                Layout.fillWidth: true
                icon: "paste"
                iconColor: OrvuTheme.green
                title: Tr.t("imp.paste")
                subtitle: Tr.t("imp.paste.sub")
                onTapped: root.pasteFlow()
            }

            Item { Layout.fillHeight: true }

            Label {
                objectName: "noKeyLink"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                font.pixelSize: OrvuTheme.textBody
                color: OrvuTheme.muted
                text: escaped(Tr.t("imp.noKeyQ")) + "<font color=\"" + OrvuTheme.blue + "\">"
                      + escaped(Tr.t("imp.noKeyA")) + "</font>"

                function escaped(s) {
                    return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.openTelegram()
                }
            }
        }
    }

    component OptionCard: Item {
        id: option
        property string icon
        property color iconColor: OrvuTheme.text
        property string title
        property string subtitle
        property string badge
        property bool highlight: false
        signal tapped()

        implicitHeight: Math.max(76, content.implicitHeight + 32)

        Card {
            anchors.fill: parent
            highlight: option.highlight
            highlightBorder: OrvuTheme.violet
            highlightFill: OrvuTheme.optionFill
            border.width: highlight ? 1.5 : OrvuTheme.cardBorderWidth
            opacity: optionArea.pressed ? 0.8 : 1
        }
        RowLayout {
            id: content
            anchors.fill: parent
            anchors.leftMargin: 18
            anchors.rightMargin: 18
            spacing: 16

            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                name: option.icon
                color: option.iconColor
                size: 25
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        Layout.maximumWidth: Math.ceil(implicitWidth)
                        text: option.title
                        color: OrvuTheme.text
                        elide: Text.ElideRight
                        font.pixelSize: OrvuTheme.textRow
                        font.weight: Font.DemiBold
                    }
                    Rectangle {
                        visible: option.badge.length > 0
                        Layout.minimumWidth: Math.ceil(implicitWidth)
                        implicitWidth: badgeLabel.implicitWidth + 14
                        implicitHeight: badgeLabel.implicitHeight + 4
                        radius: height / 2
                        color: OrvuTheme.bluePill
                        Label {
                            id: badgeLabel
                            anchors.centerIn: parent
                            text: option.badge
                            color: OrvuTheme.blueLight
                            font.pixelSize: OrvuTheme.textTag
                            font.weight: Font.DemiBold
                        }
                    }
                    Item {
                        visible: option.badge.length > 0
                        Layout.fillWidth: true
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: Desktop.fitLines(option.subtitle, font, width)
                    color: OrvuTheme.muted
                    wrapMode: Text.Wrap
                    font.pixelSize: OrvuTheme.textSmall
                }
            }
        }
        MouseArea {
            id: optionArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: option.tapped()
        }
    }

    // Only the add action hands text on; every other way of closing means nothing.
    component PasteDialog: OrvuDialog {
        id: dialog
        signal submitted(string text)

        function begin() {
            field.text = ""
            open()
        }
        function submit() {
            const text = field.text
            dialog.close()
            dialog.submitted(text)
        }

        width: Math.min(parent ? parent.width - 40 : 340, 400)
        focus: true
        title: Tr.t("imp.dialog")
        onOpened: field.forceActiveFocus()

        contentItem: ScrollView { // qmllint disable deferred-property-id
            id: scroller
            readonly property real lineHeight: fieldMetrics.height
            implicitHeight: Math.min(field.implicitHeight,
                                     lineHeight * 4 + field.topPadding + field.bottomPadding)
            clip: true

            TextArea {
                id: field
                objectName: "pasteField"
                wrapMode: TextEdit.WrapAnywhere
                color: OrvuTheme.text
                placeholderText: "vless://…  ·  ss://…  ·  https://…/sub/…"
                placeholderTextColor: OrvuTheme.muted
                selectByMouse: true
                // Enter imports; Shift+Enter still breaks the line.
                Keys.onReturnPressed: event => {
                    if (event.modifiers & Qt.ShiftModifier)
                        event.accepted = false
                    else
                        dialog.submit()
                }
                Keys.onEnterPressed: event => {
                    if (event.modifiers & Qt.ShiftModifier)
                        event.accepted = false
                    else
                        dialog.submit()
                }
                font.pixelSize: OrvuTheme.textBody
                leftPadding: 12
                rightPadding: 12
                topPadding: 10
                bottomPadding: 10
                background: Rectangle {
                    color: OrvuTheme.bg
                    radius: 10
                    border.color: field.activeFocus ? OrvuTheme.violet : OrvuTheme.line
                    border.width: 1
                }
            }
            FontMetrics {
                id: fieldMetrics
                font: field.font
            }
        }
        footer: DialogActions {
            DialogAction {
                objectName: "pasteImport"
                text: Tr.t("imp.import")
                tint: OrvuTheme.violet
                onClicked: dialog.submit()
            }
            DialogAction {
                objectName: "pasteCancel"
                text: Tr.t("common.cancel")
                tint: OrvuTheme.muted
                onClicked: dialog.close()
            }
        }
    }

    PasteDialog {
        id: pasteDialog
        objectName: "pasteDialog"
        onSubmitted: text => root.importText(text)
    }
}
