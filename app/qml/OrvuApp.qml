import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvu
import OrvuNative

ApplicationWindow {
    id: window
    title: "Orvu VPN"
    width: 420
    height: 860
    visible: true
    color: OrvuTheme.bg

    Material.theme: Material.Dark
    Material.primary: OrvuTheme.violet
    Material.accent: OrvuTheme.violet
    Material.background: OrvuTheme.bg
    Material.foreground: OrvuTheme.text
    font.family: OrvuTheme.fontFamily

    // On a wide window the app keeps a phone-sized column in the middle.
    Item {
        id: column
        objectName: "pageColumn"
        width: Session.columnWidth(window.width)
        height: parent.height
        anchors.horizontalCenter: parent.horizontalCenter

        RootShell {
            id: shell
            anchors.fill: parent
        }

        OrvuSnackHost {
            id: snacks
            objectName: "snackHost"
            anchors.fill: parent
        }
    }

    function pushScreen(name, props) { shell.pushScreen(name, props || {}) }
    function popScreen() { return shell.popScreen() }
    function currentScreen() { return shell.currentScreen() }

    Component.onCompleted: {
        Notice.host = snacks
        Nav.host = shell
    }

    Connections {
        target: Session
        function onFailedOver(from, to) {
            Notice.show(Tr.t("failover.switched", { from: from, to: to }),
                        { icon: "shuffle", duration: 4000 })
        }
    }

    Connections {
        target: Shell
        function onNotice(title, subtitle, icon, iconColor, durationMs) {
            Notice.show(title, { subtitle: subtitle, icon: icon, iconColor: iconColor,
                                 duration: durationMs })
        }
    }
}
