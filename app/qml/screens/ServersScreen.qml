import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// What the user can connect to: the provider's list (free, then premium by country) when the
// selected key is a provider subscription, else the servers of the imported keys.
Rectangle {
    id: root
    objectName: "serversScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    // Countries whose group is open; kept while this screen lives.
    property var expandedCountries: []

    function isExpanded(country) {
        return expandedCountries.indexOf(country) >= 0
    }

    function toggleCountry(country) {
        const next = expandedCountries.slice()
        const at = next.indexOf(country)
        if (at >= 0)
            next.splice(at, 1)
        else
            next.push(country)
        expandedCountries = next
    }

    function refresh() {
        Notice.show(Tr.t("home.updating"), { icon: "refresh", iconColor: OrvuTheme.muted })
        // Failures stay silent: the notice follows once the refresh has finished either way.
        refreshTicket = ServerPanel.refresh()
    }

    function openImport() {
        Nav.push("ImportScreen", {})
    }

    function showPremiumSheet() {
        premiumSheet.open()
    }

    function switchTo(server) {
        if (server.locked) {
            showPremiumSheet()
            return
        }
        const name = server.name
        Notice.show(Tr.t("srv.switching", { name: name }), { icon: "refresh", iconColor: OrvuTheme.muted })
        switchTicket = ServerPanel.switchTo(server.id)
    }

    // The panel may be shown twice (its tab, and pushed from Home): each answers only its own asks.
    property int refreshTicket: 0
    property int switchTicket: 0

    Connections {
        target: ServerPanel
        function onRefreshed(ticket) {
            if (ticket === root.refreshTicket)
                Notice.show(Tr.t("home.updated"))
        }
        function onSwitched(ticket, name, outcome) {
            if (ticket !== root.switchTicket)
                return
            if (outcome === Vpn.Switched)
                Notice.show(Tr.t("srv.switched", { name: name }))
            else if (outcome === Vpn.Premium)
                root.showPremiumSheet()
            else
                Notice.show(Tr.t("srv.switchFailed"), { icon: "error", iconColor: OrvuTheme.red })
        }
    }

    function askRemove(server) {
        removeDialog.serverId = server.id
        removeDialog.serverName = server.name
        removeDialog.protocolLabel = server.protocolLabel
        removeDialog.open()
    }

    Component.onCompleted: {
        // Deferred so the first frame is not held up by the request.
        Qt.callLater(function() { // qmllint disable
            if (ServerPanel.hasOrvuSub)
                ServerPanel.fetch()
        })
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Header {
            Layout.fillWidth: true
            // Clear of the shell's back button, which sits over a pushed page's top left.
            leading: root.pushed ? 34 : 0
            onAddTapped: root.openImport()
            onRefreshTapped: root.refresh()
        }

        // Only the body in use exists, so rows of a state not shown cannot be found or tapped.
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: ServerPanel.showPanel ? panelBody
                                           : (ServerPanel.loading ? loadingBody
                                                                    : (VpnKeys.serverRows.length > 0 ? plainBody : emptyBody))
        }
    }

    Component {
        id: panelBody

        Flickable {
            id: panel
            objectName: "serversPanel"
            clip: true
            contentHeight: panelColumn.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: panelColumn
                width: panel.width - 40
                x: 20
                spacing: 0

                SectionLabel {
                    visible: ServerPanel.freeServers.length > 0
                    text: "🆓  " + Tr.t("srv.freeServers")
                    caps: false
                    Layout.topMargin: 18
                    Layout.bottomMargin: 6
                    font.pixelSize: OrvuTheme.textSmall
                }
                Repeater {
                    model: ServerPanel.freeServers
                    delegate: PanelServerRow {
                        required property var modelData
                        Layout.fillWidth: true
                        server: modelData
                        inGroup: false
                        onPicked: picked => root.switchTo(picked)
                    }
                }

                RowLayout {
                    visible: ServerPanel.premiumGroups.length > 0
                    Layout.topMargin: 18
                    Layout.bottomMargin: 6
                    spacing: 6
                    Icon {
                        name: "premium"
                        size: 15
                        color: OrvuTheme.violet
                    }
                    SectionLabel {
                        Layout.topMargin: 0
                        text: Tr.t("srv.premiumByCountry")
                        caps: false
                        font.pixelSize: OrvuTheme.textSmall
                    }
                }
                Repeater {
                    model: ServerPanel.premiumGroups
                    // A country with a single server is a plain row, not a group.
                    delegate: Loader {
                        id: groupSlot
                        required property var modelData
                        Layout.fillWidth: true
                        sourceComponent: modelData.single ? singleComponent : groupComponent

                        // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
                        // qmllint disable unqualified
                        Component {
                            id: singleComponent
                            PanelServerRow {
                                server: groupSlot.modelData.servers[0]
                                inGroup: false
                                onPicked: picked => root.switchTo(picked)
                            }
                        }
                        // qmllint enable unqualified
                        // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
                        // qmllint disable unqualified
                        Component {
                            id: groupComponent
                            CountryGroup {
                                group: groupSlot.modelData
                                expanded: root.isExpanded(groupSlot.modelData.country)
                                onToggled: root.toggleCountry(groupSlot.modelData.country)
                                onLockedTapped: root.showPremiumSheet()
                                onServerPicked: picked => root.switchTo(picked)
                            }
                        }
                        // qmllint enable unqualified
                    }
                }
            }
        }
    }

    Component {
        id: loadingBody

        Item {
            BusyIndicator {
                objectName: "serversLoading"
                anchors.centerIn: parent
                width: 36
                height: 36
            }
        }
    }

    Component {
        id: plainBody

        Item {
            ListView {
                id: plainList
                objectName: "serversPlain"
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 20
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: VpnKeys.serverRows
                delegate: LegacyRow {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    server: modelData
                    last: index === ListView.view.count - 1
                    onRemoveRequested: removing => root.askRemove(removing)
                }
            }
        }
    }

    Component {
        id: emptyBody

        Item {
            Label {
                objectName: "serversEmpty"
                anchors.centerIn: parent
                width: parent.width - 40
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Desktop.fitLines(Tr.t("srv.noneForProtocol"), font, width)
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textBody
            }
        }
    }

    component Header: Item {
        id: header
        property real leading: 0
        signal addTapped()
        signal refreshTapped()

        implicitHeight: 62

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20 + header.leading
            anchors.rightMargin: 20
            anchors.topMargin: 8
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: Tr.t("nav.servers")
                color: OrvuTheme.text
                font.pixelSize: OrvuTheme.textTabTitle
                font.weight: Font.Bold
            }
            RoundIconButton {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                objectName: "serversAddButton"
                iconName: "plus"
                iconColor: OrvuTheme.violet
                tinted: true
                onTapped: header.addTapped()
            }
            RoundIconButton {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                objectName: "serversRefreshButton"
                iconName: "refresh"
                iconColor: OrvuTheme.muted
                onTapped: header.refreshTapped()
            }
        }
    }

    component TierBadge: Rectangle {
        id: badge
        property bool free: false
        property bool locked: false
        readonly property color tint: free ? OrvuTheme.green : (locked ? OrvuTheme.muted : OrvuTheme.violet)

        implicitWidth: badgeText.implicitWidth + 14
        implicitHeight: badgeText.implicitHeight + 4
        radius: height / 2
        color: OrvuTheme.tint(tint, 0.12)
        border.color: tint
        border.width: 1

        Label {
            id: badgeText
            anchors.centerIn: parent
            text: Tr.t(badge.free ? "srv.free" : "srv.premium")
            color: badge.tint
            font.pixelSize: OrvuTheme.textTag
            font.weight: Font.DemiBold
        }
    }

    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: OrvuTheme.line
    }

    component PanelServerRow: ColumnLayout {
        id: panelRow
        property var server: ({})
        property bool inGroup: false
        readonly property bool current: server.current === true
        signal picked(var server)

        objectName: "panelRow_" + server.id
        spacing: 0

        Item {
            Layout.fillWidth: true
            implicitHeight: panelRow.inGroup ? 46 : 60

            Rectangle {
                anchors.fill: parent
                color: OrvuTheme.card
                opacity: panelArea.pressed ? 0.6 : 0
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: panelRow.inGroup ? 30 : 2
                anchors.rightMargin: 2
                spacing: 12

                CountryFlag {
                    flag: panelRow.server.flag
                    size: panelRow.inGroup ? 17 : 20
                    opacity: panelRow.server.locked ? 0.55 : 1
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: panelRow.server.name
                        color: panelRow.current ? OrvuTheme.violet : OrvuTheme.text
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: panelRow.inGroup ? OrvuTheme.textBody : OrvuTheme.textRow
                        font.weight: Font.DemiBold
                    }
                    Label {
                        visible: !panelRow.inGroup
                        Layout.fillWidth: true
                        text: panelRow.server.countryLabel
                        color: OrvuTheme.muted
                        elide: Text.ElideRight
                        font.pixelSize: OrvuTheme.textCaption
                    }
                }
                TierBadge {
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    visible: !panelRow.inGroup
                    free: panelRow.server.free === true
                    locked: panelRow.server.locked === true
                }
                Icon {
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    visible: panelRow.current
                    name: "check"
                    color: OrvuTheme.violet
                    size: 20
                }
                Icon {
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    visible: !panelRow.current && panelRow.server.locked === true && !panelRow.inGroup
                    name: "lock"
                    color: OrvuTheme.muted
                    size: 18
                }
            }
            MouseArea {
                id: panelArea
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: panelRow.picked(panelRow.server)
            }
        }
        Divider {
            visible: !panelRow.inGroup
        }
    }

    component CountryGroup: ColumnLayout {
        id: countryGroup
        property var group: ({})
        property bool expanded: false
        readonly property var servers: group.servers ? group.servers : []
        signal toggled()
        signal lockedTapped()
        signal serverPicked(var server)

        objectName: "countryGroup_" + group.country
        spacing: 0

        Item {
            Layout.fillWidth: true
            implicitHeight: 60

            Rectangle {
                anchors.fill: parent
                color: OrvuTheme.card
                opacity: groupArea.pressed ? 0.6 : 0
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 2
                anchors.rightMargin: 2
                spacing: 12

                CountryFlag {
                    flag: countryGroup.group.flag
                    size: 20
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: countryGroup.group.country
                        color: countryGroup.group.hasCurrent ? OrvuTheme.violet : OrvuTheme.text
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: OrvuTheme.textRow
                        font.weight: Font.DemiBold
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Icon {
                            visible: countryGroup.group.hasCurrent
                            name: "check_small"
                            size: 14
                            color: OrvuTheme.green
                        }
                        Label {
                            Layout.fillWidth: true
                            text: countryGroup.group.hasCurrent ? countryGroup.group.currentName
                                                                : countryGroup.group.countLabel
                            color: countryGroup.group.hasCurrent ? OrvuTheme.green : OrvuTheme.muted
                            elide: Text.ElideRight
                            font.pixelSize: OrvuTheme.textCaption
                        }
                    }
                }
                TierBadge {
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    free: false
                    locked: false
                }
                Icon {
                    Layout.minimumWidth: Math.ceil(implicitWidth)
                    name: countryGroup.group.allLocked ? "lock"
                                                       : (countryGroup.expanded ? "arrow_up" : "arrow_down")
                    color: OrvuTheme.muted
                    size: 18
                }
            }
            MouseArea {
                id: groupArea
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    if (countryGroup.group.allLocked)
                        countryGroup.lockedTapped()
                    else
                        countryGroup.toggled()
                }
            }
        }
        Repeater {
            model: countryGroup.expanded && !countryGroup.group.allLocked ? countryGroup.servers : []
            delegate: PanelServerRow {
                required property var modelData
                Layout.fillWidth: true
                server: modelData
                inGroup: true
                onPicked: picked => countryGroup.serverPicked(picked)
            }
        }
        Divider {}
    }

    component LegacyRow: Item {
        id: legacyRow
        property var server: ({})
        property bool last: false
        signal removeRequested(var server)

        objectName: "serverRow_" + server.id
        implicitHeight: 62

        Rectangle {
            anchors.fill: parent
            color: OrvuTheme.card
            opacity: legacyArea.pressed ? 0.6 : 0
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 2
            anchors.rightMargin: 2
            spacing: 12

            CountryFlag {
                flag: legacyRow.server.flag
                size: 20
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: legacyRow.server.name
                    color: legacyRow.server.selected ? OrvuTheme.violet : OrvuTheme.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: OrvuTheme.textRow
                    font.weight: Font.DemiBold
                }
                Label {
                    // Re-read whenever the rows are, which a failover's new selection brings.
                    readonly property bool blocked: Session.serverBlocked(legacyRow.server.id)
                    Layout.fillWidth: true
                    text: blocked ? Tr.t("failover.blocked") : legacyRow.server.protocolLabel
                    color: blocked ? OrvuTheme.red : OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textCaption
                }
            }
            Label {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                text: legacyRow.server.latencyLabel
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textSmall
            }
            SignalBars {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                level: legacyRow.server.level
                color: legacyRow.server.color
            }
            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                visible: legacyRow.server.selected === true
                name: "check"
                color: OrvuTheme.violet
                size: 20
            }
        }
        Rectangle {
            visible: !legacyRow.last
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: OrvuTheme.line
        }
        MouseArea {
            id: legacyArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: VpnKeys.selectServer(legacyRow.server.id)
            onPressAndHold: legacyRow.removeRequested(legacyRow.server)
        }
    }

    OrvuDialog {
        id: removeDialog
        objectName: "removeServerKeyDialog"
        property string serverId
        property string serverName
        property string protocolLabel

        width: Math.min(parent ? parent.width - 48 : 320, 340)
        title: Tr.t("keys.removeTitle")

        contentItem: Label {
            text: Tr.t("srv.removeBody", { name: removeDialog.serverName, p: removeDialog.protocolLabel })
            color: OrvuTheme.muted
            wrapMode: Text.Wrap
            font.pixelSize: OrvuTheme.textBody
        }
        footer: DialogActions {
            DialogAction {
                objectName: "removeServerKeyConfirm"
                text: Tr.t("srv.remove")
                tint: OrvuTheme.red
                onClicked: {
                    removeDialog.close()
                    VpnKeys.removeKeyContaining(removeDialog.serverId)
                }
            }
            DialogAction {
                objectName: "removeServerKeyCancel"
                text: Tr.t("common.cancel")
                tint: OrvuTheme.muted
                onClicked: removeDialog.close()
            }
        }
    }

    // A bottom sheet with rounded top corners.
    Popup {
        id: premiumSheet
        objectName: "premiumSheet"

        // How far the sheet has slid in. The slide moves the drawing only: the sheet's own
        // place stays bound to the bottom edge, also when its height changes while open.
        property real shown: 0

        parent: Overlay.overlay
        width: parent ? parent.width : 400
        // Bound, as an open popup stops following its content's height otherwise.
        height: implicitHeight
        x: 0
        y: parent ? parent.height - height : 0
        modal: true
        focus: true
        padding: 24
        topPadding: 28
        bottomPadding: 28

        enter: Transition {
            NumberAnimation { property: "shown"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic }
        }
        exit: Transition {
            NumberAnimation { property: "shown"; from: 1; to: 0; duration: 180; easing.type: Easing.InCubic }
        }

        background: SheetBackground {
            transform: Translate { y: premiumSheet.height * (1 - premiumSheet.shown) }

            Rectangle {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.topMargin: 10
                width: 36
                height: 4
                radius: 2
                color: OrvuTheme.line
            }
        }

        contentItem: ColumnLayout {
            spacing: 12
            transform: Translate { y: premiumSheet.height * (1 - premiumSheet.shown) }

            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 6
                name: "lock"
                color: OrvuTheme.violet
                size: 48
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Desktop.fitLines(Tr.t("srv.premium.title"), font, width)
                color: OrvuTheme.text
                font.pixelSize: OrvuTheme.textHeading
                font.weight: Font.Bold
            }
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Desktop.fitLines(Tr.t("srv.premium.body"), font, width)
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textBody
                lineHeight: 1.3
            }
            GradientButton {
                objectName: "premiumBuy"
                Layout.fillWidth: true
                iconName: "premium"
                text: Tr.t("srv.premium.buy")
                onClicked: {
                    premiumSheet.close()
                    Nav.push("PlansScreen", {})
                }
            }
            DialogAction {
                objectName: "premiumNotNow"
                Layout.alignment: Qt.AlignHCenter
                text: Tr.t("common.notNow")
                tint: OrvuTheme.muted
                onClicked: premiumSheet.close()
            }
        }
    }
}
