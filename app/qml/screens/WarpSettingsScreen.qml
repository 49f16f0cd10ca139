import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvu
import OrvuNative

// WARP on or off, its mode, its account and its endpoint. Everything shown is
// read from App; the page keeps nothing of its own.
Rectangle {
    id: root
    objectName: "warpSettingsScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    readonly property bool warpOn: Warp.mode !== Vpn.Off

    function createConfig() {
        root.generateTicket = Warp.generate()
    }

    function openLicensePrompt() {
        textPrompt.ask(Tr.t("warp.licensePrompt"), Warp.license, Tr.t("warp.licenseHint"), function(text) {
            root.licenseTicket = Warp.applyLicense(text)
        })
    }

    property int generateTicket: 0
    property int licenseTicket: 0

    // Gone with this page, so a late answer shows nothing.
    Connections {
        target: Warp
        function onGenerated(ticket, ok) {
            if (ticket === root.generateTicket)
                Notice.bar(Tr.t(ok ? "warp.ok" : "warp.failed"))
        }
        function onLicenseApplied(ticket, ok) {
            if (ticket === root.licenseTicket)
                Notice.bar(Tr.t(ok ? "warp.licenseOk" : "warp.licenseFailed"))
        }
    }

    function openCleanIpPrompt() {
        textPrompt.ask(Tr.t("warp.cleanIpPrompt"), Warp.cleanIp, Tr.t("warp.cleanIpHint"),
                       function(text) { Warp.setCleanIp(text) })
    }

    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        height: 52

        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: root.pushed ? 56 : 20
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                name: "cloud"
                color: OrvuTheme.violet
                size: 22
            }
            Label {
                Layout.fillWidth: true
                text: Tr.t("warp.title")
                color: OrvuTheme.text
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textHeading
                font.weight: Font.Bold
            }
            BusyIndicator {
                objectName: "warpBusySpinner"
                visible: Warp.busy
                running: visible
                implicitWidth: 26
                implicitHeight: 26
                padding: 2
                Material.accent: OrvuTheme.violet
            }
        }
    }

    Flickable {
        id: scroller
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: width
        contentHeight: list.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: list
            x: 20
            y: 4
            width: scroller.width - 40
            spacing: 10

            SwitchRow {
                padding: 12
                fitText: true
                icon: "cloud"
                title: Tr.t("warp.enable")
                titleWeight: Font.DemiBold
                switchName: "warpEnableSwitch"
                switchEnabled: !Warp.busy
                checked: root.warpOn
                onToggled: on => Warp.setMode(on ? Vpn.Detour : Vpn.Off)
            }

            // Only the rows of a WARP that is on exist, so hidden rows cannot be found or tapped.
            Loader {
                Layout.fillWidth: true
                active: root.warpOn
                visible: active
                sourceComponent: onRows
            }

            Item {
                Layout.fillWidth: true
                Layout.topMargin: 8
                implicitHeight: infoText.implicitHeight + 28

                Rectangle {
                    anchors.fill: parent
                    radius: OrvuTheme.radiusCard
                    color: OrvuTheme.optionFill
                    border.width: 1
                    border.color: OrvuTheme.line
                }
                Icon {
                    id: infoIcon
                    x: 16
                    y: 14
                    name: "info"
                    color: OrvuTheme.blueLight
                    size: 20
                }
                Label {
                    id: infoText
                    anchors.left: infoIcon.right
                    anchors.right: parent.right
                    anchors.leftMargin: 12
                    anchors.rightMargin: 16
                    y: 14
                    text: Desktop.fitLines(Tr.t("warp.info"), font, width)
                    color: OrvuTheme.muted
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    font.pixelSize: OrvuTheme.textSmall
                }
            }
        }
    }

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: onRows

        ColumnLayout {
            spacing: 10

            SectionLabel { title: Tr.t("warp.mode"); Layout.topMargin: 12 }
            ModeCard {
                objectName: "warpModeCard_detour"
                title: Tr.t("warp.detour")
                subtitle: Tr.t("warp.detour.sub")
                selected: Warp.mode === Vpn.Detour
                onTapped: Warp.setMode(Vpn.Detour)
            }
            ModeCard {
                objectName: "warpModeCard_full"
                title: Tr.t("warp.full")
                subtitle: Tr.t("warp.full.sub")
                selected: Warp.mode === Vpn.Full
                onTapped: Warp.setMode(Vpn.Full)
            }

            SectionLabel { title: Tr.t("warp.account"); Layout.topMargin: 12 }
            ActionRow {
                objectName: "warpCreateRow"
                icon: "add_circle"
                title: Tr.t("warp.gen")
                status: Tr.t(Warp.registered ? "warp.registered" : "warp.notSet")
                statusColor: Warp.registered ? OrvuTheme.green : OrvuTheme.muted
                enabled: !Warp.busy
                onTapped: root.createConfig()
            }
            ActionRow {
                objectName: "warpLicenseRow"
                icon: "key"
                title: Tr.t("warp.license")
                status: Tr.t(Warp.license !== "" ? "warp.set" : "warp.notSet")
                enabled: !Warp.busy
                onTapped: root.openLicensePrompt()
            }
            ActionRow {
                objectName: "warpCleanIpRow"
                icon: "globe"
                title: Tr.t("warp.cleanIp")
                status: Warp.cleanIp !== "" ? Warp.cleanIp : Tr.t("warp.auto")
                statusName: "warpCleanIpValue"
                onTapped: root.openCleanIpPrompt()
            }
        }
    }
    // qmllint enable unqualified

    component ModeCard: RowCard {
        id: mode
        property string title
        property string subtitle

        tappable: true
        minHeight: 0
        rightPadding: 16
        spacing: 12

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            RowLabel {
                text: Desktop.fitLines(mode.title, font, width)
                font.weight: Font.DemiBold
            }
            RowLabel {
                sub: true
                text: Desktop.fitLines(mode.subtitle, font, width)
                font.pixelSize: OrvuTheme.textSmall
            }
        }
        Icon {
            Layout.minimumWidth: Math.ceil(implicitWidth)
            visible: mode.selected
            name: "check_circle"
            color: OrvuTheme.violet
            size: 22
        }
    }

    // A row with a status at its right; greyed and deaf to taps while disabled.
    component ActionRow: RowCard {
        id: action
        property string icon
        property string title
        property string status
        property color statusColor: OrvuTheme.muted
        property string statusName

        tappable: true
        minHeight: 58
        padding: 12
        rightPadding: 16
        opacity: enabled ? 1 : 0.5

        RowIcon {
            name: action.icon
            color: OrvuTheme.muted
        }
        RowLabel { text: Desktop.fitLines(action.title, font, width) }
        Label {
            objectName: action.statusName
            Layout.maximumWidth: action.rowWidth * 0.45
            text: action.status
            color: action.statusColor
            elide: Text.ElideMiddle
            horizontalAlignment: Text.AlignRight
            font.pixelSize: OrvuTheme.textSmall
        }
    }

    // Asks for one line of text; only Save hands it on, trimmed. Cancel or a
    // dismissal hands on nothing.
    OrvuDialog {
        id: textPrompt
        objectName: "textPrompt"

        property var resultHandler: null

        function ask(title, initial, hint, onResult) {
            textPrompt.title = title
            promptField.text = initial
            promptField.placeholderText = hint
            textPrompt.resultHandler = onResult
            open()
        }

        width: Math.min(parent ? parent.width - 40 : 340, 400)
        focus: true
        onOpened: promptField.forceActiveFocus()
        onClosed: resultHandler = null

        contentItem: TextField { // qmllint disable deferred-property-id
            id: promptField
            objectName: "textPromptField"
            color: OrvuTheme.text
            placeholderTextColor: OrvuTheme.muted
            selectByMouse: true
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            font.pixelSize: OrvuTheme.textBody
            leftPadding: 12
            rightPadding: 12
            topPadding: 10
            bottomPadding: 10
            background: Rectangle {
                color: OrvuTheme.bg
                radius: 10
                border.color: promptField.activeFocus ? OrvuTheme.violet : OrvuTheme.line
                border.width: 1
            }
        }
        footer: DialogActions {
            DialogAction {
                objectName: "textPromptSave"
                text: Tr.t("common.save")
                tint: OrvuTheme.violet
                onClicked: {
                    const result = textPrompt.resultHandler
                    const text = promptField.text.trim()
                    textPrompt.close()
                    if (result)
                        result(text)
                }
            }
            DialogAction {
                objectName: "textPromptCancel"
                text: Tr.t("common.cancel")
                tint: OrvuTheme.muted
                onClicked: textPrompt.close()
            }
        }
    }
}
