import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvu
import OrvuNative

// The routing preferences: edited here and stored only when saved.
Rectangle {
    id: root
    objectName: "routingSettingsScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    property bool blockAds: false
    property bool bypassLan: false
    property bool resolveDest: false
    property string ipv6Mode: "disable"
    property bool loaded: false

    function _load() {
        root.loadTicket = Settings.loadRoutingSettings()
    }

    property int loadTicket: 0

    // Gone with this page, so a late load changes nothing.
    Connections {
        target: Settings
        function onRoutingSettingsLoaded(ticket, v) {
            if (ticket !== root.loadTicket)
                return
            root.blockAds = v.blockAds
            root.bypassLan = v.bypassLan
            root.resolveDest = v.resolveDest
            root.ipv6Mode = v.ipv6
            root.loaded = true
        }
    }

    function _save() {
        Settings.saveRoutingSettings(root.blockAds, root.bypassLan, root.resolveDest, root.ipv6Mode)
        Notice.show(Tr.t("adv.saved"))
    }

    Component.onCompleted: _load()

    ScreenHeader {
        id: header
        pushed: root.pushed
        title: Tr.t("rt.title")
    }

    BusyIndicator {
        objectName: "routingLoading"
        anchors.centerIn: parent
        visible: !root.loaded
        running: visible
        Material.accent: OrvuTheme.violet
    }

    Loader {
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        active: root.loaded
        sourceComponent: body
    }

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: body

        Flickable {
            id: scroller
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
                spacing: 12

                SwitchTile {
                    switchName: "rtAdsSwitch"
                    icon: "block"
                    title: Tr.t("rt.ads")
                    subtitle: Tr.t("rt.ads.sub")
                    checked: root.blockAds
                    onToggled: on => root.blockAds = on
                }
                SwitchTile {
                    switchName: "rtLanSwitch"
                    icon: "route"
                    title: Tr.t("rt.lan")
                    subtitle: Tr.t("rt.lan.sub")
                    checked: root.bypassLan
                    onToggled: on => root.bypassLan = on
                }
                SwitchTile {
                    switchName: "rtResolveSwitch"
                    icon: "shield"
                    title: Tr.t("rt.resolve")
                    subtitle: Tr.t("rt.resolve.sub")
                    checked: root.resolveDest
                    onToggled: on => root.resolveDest = on
                }
                SectionLabel {
                    Layout.topMargin: 10
                    title: Tr.t("rt.ipv6")
                }
                Segment {
                    namePrefix: "ipv6Segment_"
                    values: ["disable", "enable", "prefer"]
                    labels: [Tr.t("rt.ipv6.disable"), Tr.t("rt.ipv6.enable"), Tr.t("rt.ipv6.prefer")]
                    current: root.ipv6Mode
                    onChosen: value => root.ipv6Mode = value
                }
                GradientButton {
                    objectName: "rtSave"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    text: Tr.t("common.save")
                    onClicked: root._save()
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    text: Desktop.fitLines(Tr.t("rt.notice"), font, width)
                    color: OrvuTheme.muted
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    font.pixelSize: OrvuTheme.textCaption
                }
            }
        }
    }
    // qmllint enable unqualified

    // Taller than the main settings' rows, with the icon muted.
    component SwitchTile: SwitchRow {
        minHeight: 64
        padding: 13
        iconColor: OrvuTheme.muted
        fitText: true
    }

    component Segment: Item {
        id: segment
        property var values: []
        property var labels: []
        property string namePrefix
        property string current
        signal chosen(string value)

        Layout.fillWidth: true
        implicitHeight: 48

        Card { anchors.fill: parent }
        Row {
            anchors.fill: parent
            anchors.margins: 4

            Repeater {
                model: segment.values
                // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
                // qmllint disable unqualified
                delegate: Item {
                    id: part
                    required property string modelData
                    required property int index
                    readonly property bool selected: segment.current === modelData

                    objectName: segment.namePrefix + modelData
                    width: parent.width / segment.values.length
                    height: parent.height

                    Rectangle {
                        anchors.fill: parent
                        radius: OrvuTheme.radiusCard - 4
                        color: part.selected ? OrvuTheme.violet : "transparent"
                        opacity: partArea.pressed && !part.selected ? 0.5 : 1
                    }
                    Label {
                        anchors.centerIn: parent
                        text: segment.labels[part.index]
                        color: part.selected ? OrvuTheme.white : OrvuTheme.muted
                        font.pixelSize: OrvuTheme.textBody
                        font.weight: part.selected ? Font.DemiBold : Font.Medium
                    }
                    MouseArea {
                        id: partArea
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: segment.chosen(part.modelData)
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}
