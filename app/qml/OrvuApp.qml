import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Orvu
import OrvuNative

ApplicationWindow {
    id: window
    title: "Orvu VPN"
    // The design size; the app places the window on the screen before showing it.
    width: 420
    height: 860
    minimumWidth: 360
    minimumHeight: 520
    visible: false
    color: OrvuTheme.bg

    Material.theme: Material.Dark
    Material.primary: OrvuTheme.violet
    Material.accent: OrvuTheme.violet
    Material.background: OrvuTheme.bg
    Material.foreground: OrvuTheme.text
    font.family: OrvuTheme.fontFamily

    // Wider than the column, the map spans the whole window behind it.
    WorldMapBackground {
        objectName: "windowMap"
        anchors.fill: parent
        opacity: 0.06
        visible: column.width < window.width && Shell.tab === 0 && shell.atTabs
    }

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

    // With an icon in the notification area, closing only hides the window.
    onClosing: close => {
        if (Tray.hideOnClose()) {
            close.accepted = false
            window.hide()
        }
    }
    onVisibleChanged: Tray.setWindowShown(visible)

    // The notification-area icon, made after the first frame so the start
    // does not wait for the platform's tray; `loadTray()` makes it at once.
    Loader {
        id: trayLoader
        objectName: "trayLoader"
        active: false
        source: "TrayIcon.qml"
    }
    function loadTray() { trayLoader.active = true }
    onFrameSwapped: {
        if (!trayLoader.active)
            trayLoader.active = true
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
