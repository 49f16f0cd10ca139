import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The centred group around the power button.
ColumnLayout {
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
}
