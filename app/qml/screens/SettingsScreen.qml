import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Orvu
import OrvuNative

// App and connection settings, and the links to the provider.
Rectangle {
    id: root
    objectName: "settingsScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    // Opened in the external application; a link nothing can open shows nothing.
    function _open(link) {
        Desktop.openUrl(link)
    }

    function openLanguageSheet() {
        languageSheet.open()
    }

    function _pick(code) {
        languageSheet.close()
        Lang.set(code)
        // Not awaited: it only brings the messages in the new language.
        Inbox.refresh()
    }

    ScreenHeader {
        id: header
        pushed: root.pushed
        title: Tr.t("settings.title")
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

            SectionLabel { title: Tr.t("settings.sec.app") }
            LanguageRow { onTapped: root.openLanguageSheet() }
            SwitchRow {
                switchName: "startAtSignInSwitch"
                icon: "power"
                title: Tr.t("startup.signIn")
                subtitle: Tr.t("startup.signIn.sub")
                checked: Startup.startAtSignIn
                onToggled: on => Startup.setStartAtSignIn(on)
            }
            SwitchRow {
                switchName: "connectAtStartSwitch"
                icon: "rocket"
                title: Tr.t("startup.connect")
                subtitle: Tr.t("startup.connect.sub")
                checked: Startup.connectAtStart
                onToggled: on => Startup.setConnectAtStart(on)
            }
            SwitchRow {
                switchName: "systemNoticesSwitch"
                icon: "bell"
                title: Tr.t("tray.notices")
                subtitle: Tr.t("tray.notices.sub")
                checked: Tray.noticesEnabled
                onToggled: on => Tray.setNoticesEnabled(on)
            }

            SectionLabel { title: Tr.t("settings.sec.connection") }
            SwitchRow {
                switchName: "fragmentSwitch"
                icon: "shuffle"
                title: Tr.t("settings.fragment")
                subtitle: Tr.t("settings.fragment.sub")
                checked: Settings.fragment
                onToggled: on => Settings.setFragment(on)
            }
            SwitchRow {
                switchName: "autoWifiSwitch"
                icon: "wifi"
                title: Tr.t("settings.autoWifi")
                subtitle: Tr.t("settings.autoWifi.sub")
                checked: Settings.autoConnectWifi
                onToggled: on => Settings.setAutoConnectWifi(on)
            }
            SwitchRow {
                switchName: "killSwitch"
                icon: "shield"
                title: Tr.t("settings.killSwitch")
                subtitle: Tr.t("settings.killSwitch.sub")
                checked: Settings.killSwitch
                onToggled: on => Settings.setKillSwitch(on)
            }
            SwitchRow {
                switchName: "autoFailoverSwitch"
                icon: "shuffle"
                title: Tr.t("failover.setting")
                subtitle: Tr.t("failover.setting.sub")
                checked: Settings.autoFailover
                onToggled: on => Settings.setAutoFailover(on)
            }
            NotiSwitchRow {}
            InfoRow {
                icon: "bolt"
                title: Tr.t("settings.protocol")
                value: Session.protocol === Vpn.Outline ? "Outline" : "VLESS"
            }
            TapRow {
                objectName: "routingRow"
                icon: "route"
                title: Tr.t("settings.routing")
                onTapped: Nav.push("RoutingSettingsScreen")
            }
            TapRow {
                objectName: "dnsRow"
                icon: "dns"
                title: Tr.t("settings.dns")
                onTapped: Nav.push("DnsSettingsScreen")
            }
            TapRow {
                objectName: "warpRow"
                icon: "cloud"
                iconColor: OrvuTheme.violet
                title: Tr.t("settings.warp")
                onTapped: Nav.push("WarpSettingsScreen")
            }

            SectionLabel { title: Tr.t("settings.sec.account") }
            TapRow {
                objectName: "referRow"
                icon: "gift"
                iconColor: OrvuTheme.green
                title: Tr.t("settings.refer")
                onTapped: root._open(Account.botLink("refer"))
            }
            TapRow {
                objectName: "botRow"
                icon: "robot"
                iconColor: OrvuTheme.blueLight
                title: Tr.t("settings.bot")
                onTapped: root._open(Account.botLink("getkey"))
            }
            TapRow {
                objectName: "supportRow"
                icon: "support_agent"
                iconColor: OrvuTheme.amber
                title: Tr.t("settings.support")
                onTapped: root._open(Account.supportLink())
            }

            SectionLabel { title: Tr.t("settings.sec.about") }
            InfoRow {
                icon: "info"
                title: Tr.t("settings.version")
                value: Settings.appVersion
            }
            InfoRow {
                icon: "shield"
                title: Tr.t("settings.core")
                value: Settings.coreName
            }
            DiagnosticsRow {
                objectName: "diagCopyRow"
                icon: "copy"
                title: Tr.t("diag.copy")
                subtitle: Tr.t("diag.copy.sub")
                onTapped: root.copyTicket = Settings.copyDiagnostics()
            }
            DiagnosticsRow {
                objectName: "diagSaveRow"
                icon: "arrow_down"
                title: Tr.t("diag.save")
                onTapped: diagnosticsDialog.open()
            }

            Label {
                objectName: "settingsFooter"
                Layout.fillWidth: true
                Layout.topMargin: 18
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Desktop.fitLines("Orvu VPN" + " · " + Settings.makerName, font, width)
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textCaption
            }
        }
    }

    component InfoRow: RowCard {
        id: infoRow
        property string icon
        property string title
        property string value

        RowIcon {
            name: infoRow.icon
            color: OrvuTheme.muted
        }
        RowLabel { text: infoRow.title }
        Label {
            Layout.minimumWidth: Math.ceil(implicitWidth)
            text: infoRow.value
            color: OrvuTheme.muted
            font.pixelSize: OrvuTheme.textBody
        }
    }

    component TapRow: RowCard {
        id: tapRow
        property string icon
        property color iconColor: OrvuTheme.muted
        property string title

        tappable: true

        RowIcon {
            name: tapRow.icon
            color: tapRow.iconColor
        }
        RowLabel { text: tapRow.title }
        Icon {
            Layout.minimumWidth: Math.ceil(implicitWidth)
            name: "chevron_right"
            color: OrvuTheme.muted
            size: 20
        }
    }

    // A support action: what it does, and what goes into it.
    component DiagnosticsRow: RowCard {
        id: diagRow
        property string icon
        property string title
        property string subtitle

        tappable: true

        RowIcon {
            name: diagRow.icon
            color: OrvuTheme.blueLight
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLabel { text: diagRow.title }
            RowLabel {
                sub: true
                visible: diagRow.subtitle !== ""
                text: diagRow.subtitle
            }
        }
    }

    component LanguageRow: RowCard {
        objectName: "languageRow"
        tappable: true

        RowIcon {
            name: "globe"
            color: OrvuTheme.violet
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLabel { text: Tr.t("settings.language") }
            RowLabel { sub: true; text: Tr.t("settings.language.sub") }
        }
        Label {
            Layout.minimumWidth: Math.ceil(implicitWidth)
            text: Lang.languageCode === "my" ? "မြန်မာ" : "English"
            color: OrvuTheme.green
            font.pixelSize: OrvuTheme.textBody
            font.weight: Font.DemiBold
        }
        Icon {
            Layout.minimumWidth: Math.ceil(implicitWidth)
            name: "chevron_right"
            color: OrvuTheme.muted
            size: 20
        }
    }

    // On until the push service answers, so a service that never answers leaves it on.
    component NotiSwitchRow: SwitchRow {
        id: notiRow
        switchName: "notiSwitch"
        icon: "bell_ring"
        title: Tr.t("settings.noti")
        subtitle: Tr.t("settings.noti.sub")
        checked: true
        onToggled: on => {
            notiRow.checked = on
            Settings.setPushOptIn(on)
        }
        property int optInTicket: 0
        Component.onCompleted: notiRow.optInTicket = Settings.pushOptIn()
        Connections {
            target: Settings
            function onPushOptInRead(ticket, on) {
                if (ticket === notiRow.optInTicket)
                    notiRow.checked = on
            }
        }
    }

    component LangOption: Item {
        id: option
        property string code
        property string label
        signal picked()
        readonly property bool selected: Lang.languageCode === code

        objectName: "langOption_" + code
        Layout.fillWidth: true
        implicitHeight: 56

        Rectangle {
            anchors.fill: parent
            radius: 12
            color: option.selected ? OrvuTheme.tint(OrvuTheme.violet, 0.16)
                                   : "transparent"
            border.width: option.selected ? 1.5 : 1
            border.color: option.selected ? OrvuTheme.violet : OrvuTheme.line
            opacity: optionArea.pressed ? 0.8 : 1
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 18
            anchors.rightMargin: 16
            spacing: 10
            Label {
                Layout.fillWidth: true
                text: option.label
                color: OrvuTheme.text
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textSubtitle
                font.weight: option.selected ? Font.DemiBold : Font.Normal
            }
            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                visible: option.selected
                name: "check_circle"
                color: OrvuTheme.green
                size: 22
            }
        }
        MouseArea {
            id: optionArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: option.picked()
        }
    }

    FileDialog {
        id: diagnosticsDialog
        objectName: "diagnosticsDialog"
        title: Tr.t("diag.save")
        fileMode: FileDialog.SaveFile
        acceptLabel: Tr.t("common.save")
        currentFolder: Settings.diagnosticsFolder
        selectedFile: Settings.diagnosticsFile
        defaultSuffix: "txt"
        nameFilters: ["Text (*.txt)"]
        onAccepted: root.saveTicket = Settings.saveDiagnostics(diagnosticsDialog.selectedFile)
    }

    property int copyTicket: 0
    property int saveTicket: 0

    // Gone with this page, so a late answer shows nothing.
    Connections {
        target: Settings
        function onDiagnosticsCopied(ticket, ok) {
            if (ticket === root.copyTicket && ok)
                Notice.show(Tr.t("diag.copied"), { icon: "check_circle", iconColor: OrvuTheme.green })
        }
        function onDiagnosticsSaved(ticket, ok) {
            if (ticket !== root.saveTicket)
                return
            if (ok)
                Notice.show(Tr.t("diag.saved"), { icon: "check_circle", iconColor: OrvuTheme.green })
            else
                Notice.show(Tr.t("diag.saveFailed"), { icon: "error", iconColor: OrvuTheme.red, duration: 4000 })
        }
    }

    Popup {
        id: languageSheet
        objectName: "languageSheet"
        parent: root
        modal: true
        dim: true
        width: root.width
        x: 0
        y: root.height - height
        height: sheetBody.implicitHeight + topPadding + bottomPadding
        topPadding: 12
        bottomPadding: 28
        leftPadding: 20
        rightPadding: 20

        enter: Transition {
            NumberAnimation { property: "y"; from: root.height; to: root.height - languageSheet.height; duration: 220; easing.type: Easing.OutCubic }
        }
        exit: Transition {
            NumberAnimation { property: "y"; to: root.height; duration: 180; easing.type: Easing.InCubic }
        }

        // Only the top corners are curved: the rounded fill runs on below the bottom edge.
        background: Item {
            clip: true
            Rectangle {
                width: parent.width
                height: parent.height + 20
                radius: 20
                color: OrvuTheme.card
            }
        }

        contentItem: ColumnLayout { // qmllint disable deferred-property-id
            id: sheetBody
            spacing: 12

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 6
                implicitWidth: 40
                implicitHeight: 4
                radius: 2
                color: OrvuTheme.line
            }
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                text: Tr.t("settings.language")
                color: OrvuTheme.text
                font.pixelSize: OrvuTheme.textTitle
                font.weight: Font.Bold
            }
            LangOption { code: "en"; label: "English"; onPicked: root._pick(code) }
            LangOption { code: "my"; label: "မြန်မာ"; onPicked: root._pick(code) }
        }
    }
}
