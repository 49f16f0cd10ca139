import QtQuick
import Qt.labs.platform as Platform
import OrvuNative

// The icon in the notification area, for the Tray object: it says whether the
// desktop shows it and passes on its clicks, its menu and its notices.
Item {
    id: root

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
}
