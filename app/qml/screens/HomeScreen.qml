import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvu
import OrvuNative

// The first tab: connect and disconnect. Every value comes from App; the
// screen only chooses what to show. The power group, the failure sheet and the
// banners are in screens/home/.
Item {
    id: root
    objectName: "homeScreen"

    // Which banner shows: the plan-ended one wins over the renew reminder.
    readonly property string banner: !VpnKeys.hasKeys ? ""
        : Session.keyExpired ? "expired"
        : Session.showRenewBanner ? "renew" : ""

    // In a window wider than the column the window draws the map instead.
    WorldMapBackground {
        anchors.fill: parent
        opacity: 0.06
        visible: root.Window.width <= Session.columnWidth(root.Window.width)
    }

    // Shorter than its content, the page scrolls; taller, the middle grows.
    Flickable {
        id: scroller
        objectName: "homeScroller"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, page.implicitHeight + 26)
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: page
            x: 20
            y: 10
            width: scroller.width - 40
            height: scroller.contentHeight - 26
            spacing: 14

            Header {
                Layout.fillWidth: true
            }

            Loader {
                Layout.fillWidth: true
                active: root.banner !== ""
                visible: active
                sourceComponent: root.banner === "expired" ? expiredBanner : renewBanner
            }

            Loader {
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: VpnKeys.hasKeys ? connectBody : Session.loading ? loadingBody : emptyBody
            }
        }
    }

    Component {
        id: expiredBanner
        ExpiredBanner {
            objectName: "expiredBanner"
        }
    }
    Component {
        id: renewBanner
        RenewBanner {
            objectName: "renewBanner"
            text: Session.renewText
        }
    }
    Component {
        id: loadingBody
        Item {
            objectName: "homeBody_loading"
            BusyIndicator {
                anchors.centerIn: parent
                width: 40
                height: 40
                running: true
                Material.accent: OrvuTheme.violet
            }
        }
    }
    Component {
        id: emptyBody
        EmptyState {
            objectName: "homeBody_empty"
        }
    }
    Component {
        id: connectBody
        ConnectView {
            objectName: "homeBody_connect"
        }
    }

    // ---- Shared pieces ----

    component Emblem: Rectangle {
        property alias iconName: emblemIcon.name
        property alias iconColor: emblemIcon.color
        implicitWidth: 96
        implicitHeight: 96
        radius: width / 2
        color: OrvuTheme.card
        border.width: 1
        border.color: OrvuTheme.line
        Icon {
            id: emblemIcon
            anchors.centerIn: parent
            size: 42
        }
    }

    component HeaderButton: AbstractButton {
        id: hb
        property string iconName
        property color iconColor: OrvuTheme.muted
        implicitWidth: 40
        implicitHeight: 40
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: hb.clicked()
        background: Rectangle {
            radius: width / 2
            color: hb.down || hb.hovered ? OrvuTheme.card : "transparent"
        }
        FocusRing {
            shown: hb.visualFocus
            radius: width / 2
        }
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                name: hb.iconName
                color: hb.iconColor
                size: 22
            }
        }
    }

    // ---- Header ----

    component Header: RowLayout {
        id: header
        spacing: 4

        BrandMark {
            Layout.alignment: Qt.AlignVCenter
            Layout.rightMargin: 8
        }
        HomeText {
            Layout.fillWidth: true
            text: "Orvu VPN"
            elide: Text.ElideRight
            font.pixelSize: OrvuTheme.textBrand
            font.weight: Font.Bold
        }
        HeaderButton {
            objectName: "refreshButton"
            iconName: "refresh"
            onClicked: {
                if (!VpnKeys.hasKeys)
                    return;
                Notice.show(Tr.t("home.updating"), { icon: "refresh", iconColor: OrvuTheme.muted });
                header.updateTicket = VpnKeys.updateSubscriptions();
            }
        }
        property int updateTicket: 0
        Connections {
            target: VpnKeys
            function onSubscriptionsUpdated(ticket) {
                if (ticket === header.updateTicket)
                    Notice.show(Tr.t("home.updated"));
            }
        }
        BellButton {}
        HeaderButton {
            objectName: "settingsButton"
            iconName: "settings"
            onClicked: Nav.push("SettingsScreen", {})
        }
    }

    component BrandMark: Row {
        spacing: 3
        height: 19
        Repeater {
            model: [
                { h: 9, c: OrvuTheme.green },
                { h: 14, c: OrvuTheme.violet },
                { h: 19, c: OrvuTheme.violetDark }
            ]
            Rectangle {
                required property var modelData
                anchors.bottom: parent.bottom
                width: 5
                height: modelData.h
                radius: 2
                color: modelData.c
            }
        }
    }

    component BellButton: HeaderButton {
        id: bell
        objectName: "bellButton"
        iconName: Inbox.unreadCount > 0 ? "bell_filled" : "bell"
        iconColor: Inbox.unreadCount > 0 ? OrvuTheme.violet : OrvuTheme.muted
        onClicked: Nav.push("InboxScreen", {}, function () {
            Inbox.refresh();
        })

        Loader {
            active: Inbox.unreadBadge !== ""
            // A wide badge ("99+") grows to the left, clear of the next button.
            x: Math.min(bell.width / 2 + 2, bell.width + 4 - width)
            y: 3
            sourceComponent: Rectangle {
                readonly property string text: Inbox.unreadBadge
                objectName: "bellBadge"
                width: Math.max(16, badgeText.implicitWidth + 8)
                height: 16
                radius: 8
                color: OrvuTheme.red
                border.width: 1.5
                border.color: OrvuTheme.bg
                Label {
                    id: badgeText
                    anchors.centerIn: parent
                    text: parent.text
                    color: OrvuTheme.white
                    font.pixelSize: OrvuTheme.textBadge
                    font.weight: Font.Bold
                }
            }
        }
    }

    // ---- No key ----

    component EmptyState: Item {
        id: empty
        implicitHeight: emptyContent.implicitHeight
        EmptyKeysContent {
            id: emptyContent
            anchors.centerIn: parent
            width: Math.min(parent.width, 360)
            onAddKey: Nav.push("ImportScreen", {})
            onFreeKey: {
                if (!Desktop.openUrl(VpnKeys.beginPairing()))
                    Notice.show(Tr.t("home.tgFail"), { subtitle: Tr.t("home.tgFail.sub") });
            }
        }
    }

    // ---- Keys exist ----

    component ConnectView: ColumnLayout {
        spacing: 14

        ProtocolSwitch {
            Layout.fillWidth: true
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: middle.implicitHeight

            Loader {
                id: middle
                anchors.centerIn: parent
                width: parent.width
                sourceComponent: Session.keyExpired ? keyExpiredView
                    : Session.hasServersForProtocol ? powerGroup : noProtocolKey
            }
        }

        Loader {
            Layout.fillWidth: true
            active: Session.hasServersForProtocol && Session.selectedServer !== null
                && Session.selectedServer !== undefined
            visible: active
            sourceComponent: ServerCard {
                server: Session.selectedServer
            }
        }

        StatsRow {
            Layout.fillWidth: true
        }

        Component {
            id: keyExpiredView
            KeyExpiredView {}
        }
        Component {
            id: noProtocolKey
            NoProtocolKey {
                protocolLabel: Session.protocolLabel
                iconName: Session.protocol === Vpn.Outline ? "shield" : "bolt"
            }
        }
        Component {
            id: powerGroup
            PowerGroup {}
        }
    }

    component KeyExpiredView: ColumnLayout {
        spacing: 16
        Emblem {
            Layout.alignment: Qt.AlignHCenter
            color: OrvuTheme.endedFill
            border.color: OrvuTheme.planEnded
            iconName: "hourglass"
            iconColor: OrvuTheme.planEnded
        }
        HomeText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: Desktop.fitLines(Tr.t("home.expired"), font, width)
            font.pixelSize: OrvuTheme.textTitle
            font.weight: Font.DemiBold
        }
    }

    component NoProtocolKey: ColumnLayout {
        id: noKey
        property string protocolLabel
        property string iconName
        spacing: 16
        Emblem {
            Layout.alignment: Qt.AlignHCenter
            iconName: noKey.iconName
            iconColor: OrvuTheme.violet
        }
        HomeText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: Desktop.fitLines(Tr.t("home.noProtoKey", { p: noKey.protocolLabel }), font, width)
            font.pixelSize: OrvuTheme.textTitle
            font.weight: Font.DemiBold
        }
        GradientButton {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(noKey.width, 280)
            text: Tr.t("home.addKey")
            iconName: "plus"
            onClicked: Nav.push("ImportScreen", {})
        }
    }

    component ProtocolSwitch: RowLayout {
        spacing: 8
        ProtocolSegment {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            protocol: Vpn.Vless
            protocolName: "vless"
            text: "VLESS"
            iconName: "bolt"
        }
        ProtocolSegment {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            protocol: Vpn.Outline
            protocolName: "outline"
            text: "Outline"
            iconName: "shield"
        }
    }

    component ProtocolSegment: AbstractButton {
        id: segment
        property int protocol
        property string protocolName
        property string iconName
        readonly property bool chosen: Session.protocol === protocol
        objectName: "protocolSwitch_" + protocolName
        implicitHeight: 46
        font.pixelSize: OrvuTheme.textRow
        font.weight: Font.DemiBold
        focusPolicy: Qt.StrongFocus
        onClicked: Session.switchProtocol(protocol)
        Keys.onReturnPressed: segment.clicked()

        FocusRing {
            shown: segment.visualFocus
        }

        background: Item {
            Card {
                anchors.fill: parent
                radius: 12
                visible: !segment.chosen
            }
            AccentFill {
                anchors.fill: parent
                radius: 12
                visible: segment.chosen
            }
        }
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 8
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: segment.iconName
                    color: segment.chosen ? OrvuTheme.white : OrvuTheme.muted
                    size: 18
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: segment.text
                    color: segment.chosen ? OrvuTheme.white : OrvuTheme.muted
                    font: segment.font
                }
            }
        }
    }

    component ServerCard: AbstractButton {
        id: serverCard
        property var server
        readonly property bool warp: Warp.mode !== Vpn.Off
        objectName: "serverCard"
        implicitHeight: 66
        focusPolicy: Qt.StrongFocus
        onClicked: Nav.push("ServersScreen", {})
        Keys.onReturnPressed: serverCard.clicked()

        FocusRing {
            shown: serverCard.visualFocus
        }

        background: Card {
            color: serverCard.down ? OrvuTheme.noticeBg : OrvuTheme.card
        }
        contentItem: RowLayout {
            spacing: 12
            CountryFlag {
                flag: serverCard.server ? serverCard.server.flag : ""
                size: 22
                Layout.leftMargin: 14
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                HomeText {
                    Layout.fillWidth: true
                    text: serverCard.server ? serverCard.server.name : ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: OrvuTheme.textRow
                    font.weight: Font.DemiBold
                }
                HomeText {
                    Layout.fillWidth: true
                    text: (serverCard.server ? serverCard.server.transportLabel : "")
                        + (serverCard.warp ? " → WARP" : "")
                    elide: Text.ElideRight
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textCaption
                }
            }
            Icon {
                visible: serverCard.warp
                name: "cloud"
                color: OrvuTheme.violet
                size: 18
            }
            SignalBars {
                level: serverCard.server ? serverCard.server.level : 0
                color: serverCard.server ? serverCard.server.color : OrvuTheme.muted
            }
            Icon {
                Layout.rightMargin: 10
                name: "chevron_right"
                color: OrvuTheme.muted
                size: 20
            }
        }
    }

    component StatCard: Card {
        id: stat
        property string title
        property string value
        implicitHeight: 64
        Column {
            anchors.verticalCenter: parent.verticalCenter
            x: 14
            width: parent.width - 28
            spacing: 4
            HomeText {
                text: stat.title
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textCaption
            }
            HomeText {
                width: parent.width
                text: stat.value
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textFigure
                font.weight: Font.DemiBold
            }
        }
    }

    component StatsRow: RowLayout {
        spacing: 12
        StatCard {
            objectName: "statData"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            title: Tr.t("home.data")
            value: Session.statsData
        }
        StatCard {
            objectName: "statTime"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            title: Tr.t("home.time")
            value: Session.statsTime
        }
    }
}
