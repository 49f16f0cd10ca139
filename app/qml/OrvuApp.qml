import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Qt.labs.platform as Platform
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

    Platform.SystemTrayIcon {
        id: trayIcon
        objectName: "trayIcon"
        visible: true
        icon.source: Tray.iconSource
        tooltip: Tray.tooltip
        onActivated: reason => {
            if (reason === Platform.SystemTrayIcon.Trigger
                    || reason === Platform.SystemTrayIcon.DoubleClick)
                Tray.open()
        }
        // Made only where the desktop shows the icon: elsewhere there is no
        // native menu to make.
        Component.onCompleted: {
            if (available)
                menu = trayMenu.createObject(trayIcon)
        }
    }
    Component {
        id: trayMenu
        Platform.Menu {
            Platform.MenuItem {
                objectName: "trayToggle"
                text: Tray.toggleText
                enabled: Tray.canToggle
                onTriggered: Tray.toggleConnection()
            }
            Platform.MenuItem {
                text: Tray.serverText
                enabled: false
            }
            Platform.MenuSeparator {}
            Platform.MenuItem {
                text: Tray.openText
                onTriggered: Tray.open()
            }
            Platform.MenuItem {
                text: Tray.quitText
                onTriggered: Tray.quit()
            }
        }
    }
    // The icon leaves the notification area while the app can still answer
    // the shell, not when its objects are torn down after the event loop.
    Connections {
        target: Qt.application
        function onAboutToQuit() { trayIcon.hide() }
    }
    Binding {
        target: Tray
        property: "hostAvailable"
        value: trayIcon.available && trayIcon.visible
    }
    Connections {
        target: Tray
        function onMessage(title, body) {
            trayIcon.showMessage(title, body, Platform.SystemTrayIcon.Information, 6000)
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
