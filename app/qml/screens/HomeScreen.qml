import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Shapes
import Orvu
import OrvuNative

// The first tab: connect and disconnect. Every value comes from App; the
// screen only chooses what to show.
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

    component HomeText: Label {
        color: OrvuTheme.text
        font.pixelSize: OrvuTheme.textBody
    }

    // The accent gradient, top left to bottom right, in a rounded shape.
    component AccentFill: Shape {
        id: fill
        property real radius: 12
        // Multisampled on a GPU only, for the reason given in Icon.
        layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
                       && GraphicsInfo.api !== GraphicsInfo.Unknown
        layer.samples: 4
        ShapePath {
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0
                y1: 0
                x2: fill.width
                y2: fill.height
                GradientStop { position: 0; color: OrvuTheme.gradientStart }
                GradientStop { position: 1; color: OrvuTheme.gradientEnd }
            }
            PathSvg { path: OrvuTheme.roundedRectPath(fill.width, fill.height, fill.radius) }
        }
    }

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
                VpnKeys.updateSubscriptions(header, function () {
                    Notice.show(Tr.t("home.updated"));
                });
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
        iconName: Provider.unreadCount > 0 ? "bell_filled" : "bell"
        iconColor: Provider.unreadCount > 0 ? OrvuTheme.violet : OrvuTheme.muted
        onClicked: Nav.push("InboxScreen", {}, function () {
            Provider.refreshInbox(bell, function () {});
        })

        Loader {
            active: Provider.unreadBadge !== ""
            // A wide badge ("99+") grows to the left, clear of the next button.
            x: Math.min(bell.width / 2 + 2, bell.width + 4 - width)
            y: 3
            sourceComponent: Rectangle {
                readonly property string text: Provider.unreadBadge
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

    // ---- Banners ----

    component BannerCard: Card {
        id: bannerCard
        default property alias content: bannerColumn.data
        implicitHeight: bannerColumn.implicitHeight + 28
        highlight: true
        ColumnLayout {
            id: bannerColumn
            anchors.fill: parent
            anchors.margins: 14
            spacing: 12
        }
    }

    component RenewButton: GradientButton {
        Layout.fillWidth: true
        implicitHeight: 42
        text: Tr.t("home.renewTitle")
        iconName: "rocket"
        onClicked: Nav.push("PlansScreen", {})
    }

    component RenewBanner: BannerCard {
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

    component ExpiredBanner: BannerCard {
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

    // The centred group around the power button.
    component PowerGroup: ColumnLayout {
        spacing: 0

        Loader {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 18
            active: Session.status === Vpn.Connected
            visible: active
            sourceComponent: FlagBadge {}
        }
        PowerButton {
            Layout.alignment: Qt.AlignHCenter
        }
        HomeText {
            objectName: "statusLabel"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            text: Tr.t(Session.statusKey)
            font.pixelSize: OrvuTheme.textHeading
            font.weight: Font.DemiBold
        }
        HomeText {
            objectName: "errorLine"
            Layout.fillWidth: true
            Layout.topMargin: 6
            visible: Session.status === Vpn.Error
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            // What happened and what to do; with the block still engaged, how to get out of it.
            text: Session.blockEngaged
                  ? (Session.failureKey !== "" ? Tr.t(Session.failureKey) + "\n" : "") + Tr.t("home.blocked")
                  : Tr.t(Session.failureKey !== "" ? Session.failureKey : "home.connectFail")
            color: OrvuTheme.red
            lineHeight: 1.2
            font.pixelSize: OrvuTheme.textSmall
        }
        AbstractButton {
            id: detailsButton
            objectName: "failureDetailsButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 2
            visible: Session.status === Vpn.Error && Session.failureMessage !== ""
            implicitHeight: 30
            leftPadding: 10
            rightPadding: 10
            onClicked: failureSheetLoader.active = true
            contentItem: HomeText {
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: Tr.t("home.details")
                color: detailsButton.down ? OrvuTheme.text : OrvuTheme.violet
                font.underline: true
                font.pixelSize: OrvuTheme.textSmall
                font.weight: Font.DemiBold
            }
        }
        // The sheet is made only when asked for, so the first frame does not
        // pay for it; it sits on the overlay, so the loader takes no place here.
        Loader {
            id: failureSheetLoader
            visible: false
            active: false
            sourceComponent: FailureSheet {
                Component.onCompleted: open()
            }
            Connections {
                target: failureSheetLoader.item
                function onClosed() { failureSheetLoader.active = false }
            }
        }
        Row {
            objectName: "warpLine"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            visible: Session.status === Vpn.Connected && Warp.mode !== Vpn.Off
            spacing: 6
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: "shield"
                color: OrvuTheme.violet
                size: 15
            }
            HomeText {
                anchors.verticalCenter: parent.verticalCenter
                text: Tr.t(Warp.mode === Vpn.Detour ? "home.warpDetour" : "home.warp")
                color: OrvuTheme.violet
                font.pixelSize: OrvuTheme.textSmall
                font.weight: Font.DemiBold
            }
        }
        SubLine {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
        }
    }

    // The engine's and the service's own words, to read or send to support.
    component FailureSheet: Popup {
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

        background: Item {
            Rectangle {
                anchors.fill: parent
                radius: 22
                color: OrvuTheme.card
                border.color: OrvuTheme.line
                border.width: 1
            }
            // Squares off the bottom corners, which sit on the window's edge.
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: 24
                color: OrvuTheme.card
            }
        }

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

    component FlagBadge: Column {
        spacing: 6
        CountryFlag {
            anchors.horizontalCenter: parent.horizontalCenter
            flag: Session.connectedFlag
            size: 44
        }
        HomeText {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: text !== ""
            text: Session.connectedCountryLabel
            color: OrvuTheme.muted
            font.pixelSize: OrvuTheme.textSmall
        }
    }

    component PowerButton: AbstractButton {
        id: power
        readonly property bool connected: Session.status === Vpn.Connected
        readonly property bool connecting: Session.status === Vpn.Connecting
        objectName: "powerButton"
        implicitWidth: 158
        implicitHeight: 158
        focusPolicy: Qt.StrongFocus
        onClicked: {
            Session.toggle();
        }
        // Space presses any button; Enter presses this one too.
        Keys.onReturnPressed: power.clicked()
        Keys.onEnterPressed: power.clicked()

        FocusRing {
            shown: power.visualFocus
            inset: 4
            radius: width / 2
        }

        background: Item {
            scale: power.down ? 0.97 : 1
            Behavior on scale { NumberAnimation { duration: 120 } }

            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: power.connected ? OrvuTheme.darkGreen : OrvuTheme.powerOuter
                Behavior on color { ColorAnimation { duration: 250 } }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 124
                height: 124
                radius: 62
                color: power.connected ? OrvuTheme.green : OrvuTheme.noticeBg
                Behavior on color { ColorAnimation { duration: 250 } }
            }
            AccentFill {
                anchors.centerIn: parent
                width: 124
                height: 124
                radius: 62
                opacity: power.connecting ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 250 } }
            }
        }
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                name: "power"
                size: 54
                color: power.connected ? OrvuTheme.darkGreen : OrvuTheme.muted
                Behavior on color { ColorAnimation { duration: 250 } }
            }
        }
    }

    component SubLine: Row {
        id: subLine
        readonly property bool live: Session.status === Vpn.Connected
        spacing: 6
        // The service blocks everything outside the tunnel.
        Icon {
            objectName: "blockShield"
            anchors.verticalCenter: parent.verticalCenter
            visible: Session.blockEngaged
            name: "shield"
            color: OrvuTheme.green
            size: 15
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            visible: subLine.live
            name: "wifi"
            color: OrvuTheme.green
            size: 15
        }
        HomeText {
            anchors.verticalCenter: parent.verticalCenter
            text: subLine.live ? Session.livePingMs + " ms" + (Settings.fragment ? Tr.t("home.fragmentOn") : "")
                              : Session.status === Vpn.Connecting ? Tr.t("home.connectingSub")
                                                                  : Tr.t("home.tapToConnect")
            color: OrvuTheme.muted
            font.pixelSize: OrvuTheme.textSmall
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
