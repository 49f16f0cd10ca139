import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The keys tab: the automatic choice, the imported keys, and the way to add one.
Rectangle {
    id: root
    objectName: "keysScreen"
    color: OrvuTheme.bg

    function refresh() {
        Notice.show(Tr.t("keys.updating"), { icon: "refresh", iconColor: OrvuTheme.muted })
        // Unlike the home screen's refresh, this one runs with no keys as well.
        root.updateTicket = VpnKeys.updateSubscriptions()
    }

    property int updateTicket: 0

    Connections {
        target: VpnKeys
        function onSubscriptionsUpdated(ticket) {
            if (ticket === root.updateTicket)
                Notice.show(Tr.t("keys.updated"))
        }
    }

    function openImport() {
        Nav.push("ImportScreen", {})
    }

    function askRemove(keyId, name) {
        removeDialog.keyId = keyId
        removeDialog.name = name
        removeDialog.open()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 16
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Label {
                Layout.fillWidth: true
                Layout.maximumWidth: Math.ceil(implicitWidth)
                text: Tr.t("keys.title")
                elide: Text.ElideRight
                color: OrvuTheme.text
                font.pixelSize: OrvuTheme.textTabTitle
                font.weight: Font.Bold
            }
            Label {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                text: "· " + VpnKeys.protocolLabel
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textRow
                Layout.alignment: Qt.AlignBaseline
            }
            Item { Layout.fillWidth: true }
            RoundIconButton {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                objectName: "keysAddButton"
                iconName: "plus"
                iconColor: OrvuTheme.violet
                tinted: true
                onTapped: root.openImport()
            }
            RoundIconButton {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                objectName: "keysRefreshButton"
                iconName: "refresh"
                iconColor: OrvuTheme.muted
                onTapped: root.refresh()
            }
        }

        // Only the body in use exists, so rows of a state not shown cannot be found or tapped.
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: VpnKeys.hasKeys ? keysBody : emptyBody
        }
    }

    Component {
        id: keysBody

        ColumnLayout {
            spacing: 14

            AutoRow {
                Layout.fillWidth: true
            }
            ListView {
                id: keyList
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: VpnKeys.keyRows
                delegate: KeyRow {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    row: modelData
                    last: index === ListView.view.count - 1
                    onRemoveRequested: (keyId, name) => root.askRemove(keyId, name)
                }
            }
        }
    }

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: emptyBody

        EmptyKeys {
            onAddKey: root.openImport()
            // One attempt in the external application; a failure shows nothing here.
            onFreeKey: Desktop.openUrl(VpnKeys.beginPairing())
        }
    }
    // qmllint enable unqualified

    component AutoRow: Item {
        id: autoRow
        objectName: "autoRow"
        implicitHeight: 68

        Card {
            anchors.fill: parent
            highlight: VpnKeys.autoFastest
            highlightBorder: OrvuTheme.autoBorder
            highlightFill: OrvuTheme.autoFill
            border.width: highlight ? 1.5 : OrvuTheme.cardBorderWidth
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 14

            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                name: "bolt"
                color: OrvuTheme.green
                size: 24
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: Tr.t("keys.auto")
                    color: OrvuTheme.text
                    elide: Text.ElideRight
                    font.pixelSize: OrvuTheme.textRow
                    font.weight: Font.DemiBold
                }
                Label {
                    Layout.fillWidth: true
                    text: Tr.t("keys.auto.sub")
                    color: OrvuTheme.muted
                    elide: Text.ElideRight
                    font.pixelSize: OrvuTheme.textCaption
                }
            }
            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                visible: VpnKeys.autoFastest
                name: "check"
                color: OrvuTheme.green
                size: 22
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: VpnKeys.setAutoFastest()
        }
    }

    component KeyRow: Item {
        id: keyRow
        property var row: ({})
        property bool last: false
        readonly property string displayName: row.displayName ? row.displayName : Tr.t("keys.defaultName")
        signal removeRequested(string keyId, string name)

        objectName: "keyRow_" + row.id
        implicitHeight: 64

        Rectangle {
            anchors.fill: parent
            color: OrvuTheme.card
            opacity: rowArea.pressed ? 0.6 : 0
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 4
            spacing: 12

            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                name: "globe"
                color: OrvuTheme.globeBlue
                size: 24
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Label {
                    Layout.fillWidth: true
                    text: keyRow.displayName
                    color: keyRow.row.selected ? OrvuTheme.violet : OrvuTheme.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: OrvuTheme.textRow
                    font.weight: Font.DemiBold
                }
                Label {
                    Layout.fillWidth: true
                    text: keyRow.row.expired ? "⏰ " + Tr.t("home.expired") : keyRow.row.protocolLabel
                    color: keyRow.row.expired ? OrvuTheme.planEnded : OrvuTheme.muted
                    elide: Text.ElideRight
                    font.pixelSize: OrvuTheme.textCaption
                }
                Label {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: keyRow.row.staleLabel || ""
                    color: OrvuTheme.muted
                    elide: Text.ElideRight
                    font.pixelSize: OrvuTheme.textTag
                }
            }
            Label {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                text: keyRow.row.latencyLabel
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textSmall
            }
            SignalBars {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                visible: keyRow.row.hasServer === true
                level: keyRow.row.level
                color: keyRow.row.color
            }
            Icon {
                Layout.minimumWidth: Math.ceil(implicitWidth)
                visible: keyRow.row.selected === true
                name: "check"
                color: OrvuTheme.violet
                size: 20
            }
        }
        Rectangle {
            visible: !keyRow.last
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: OrvuTheme.line
        }
        MouseArea {
            id: rowArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: VpnKeys.selectKey(keyRow.row.id)
            onPressAndHold: keyRow.removeRequested(keyRow.row.id, keyRow.displayName)
        }
    }

    component EmptyKeys: Item {
        id: empty
        signal addKey()
        signal freeKey()

        EmptyKeysContent {
            anchors.centerIn: parent
            width: Math.min(parent.width, 360)
            onAddKey: empty.addKey()
            onFreeKey: empty.freeKey()
        }
    }

    OrvuDialog {
        id: removeDialog
        objectName: "removeKeyDialog"
        property string keyId
        property string name

        width: Math.min(parent ? parent.width - 48 : 320, 340)
        title: Tr.t("keys.removeTitle")

        contentItem: Label {
            text: Tr.t("keys.removeBody", { name: removeDialog.name })
            color: OrvuTheme.muted
            wrapMode: Text.Wrap
            font.pixelSize: OrvuTheme.textBody
        }
        footer: DialogActions {
            DialogAction {
                objectName: "removeKeyConfirm"
                text: Tr.t("common.remove")
                tint: OrvuTheme.red
                onClicked: {
                    removeDialog.close()
                    VpnKeys.removeKey(removeDialog.keyId)
                }
            }
            DialogAction {
                objectName: "removeKeyCancel"
                text: Tr.t("common.cancel")
                tint: OrvuTheme.muted
                onClicked: removeDialog.close()
            }
        }
    }
}
