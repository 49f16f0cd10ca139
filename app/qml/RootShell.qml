import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The four tabs under a navigation bar; other pages are pushed on top and
// come back off with the back action. Home, the first tab, is made for the
// first frame; the others one by one after it, or at once when chosen before,
// and every tab then lives on with its state.
Item {
    id: root

    // Pages that can be pushed; a name not listed opens nothing.
    readonly property var screens: ["ImportScreen", "ServersScreen", "SettingsScreen",
        "DnsSettingsScreen", "RoutingSettingsScreen", "WarpSettingsScreen", "PlansScreen",
        "PayScreen", "InboxScreen"]
    property var closers: ({})
    // No page is pushed over the tabs.
    readonly property bool atTabs: stack.depth <= 1
    // How many of the tabs after Home may be made: none before the first frame
    // is out, then one more per turn of the event loop, so input and drawing
    // run in between.
    property int tabsMade: 0

    // Made in one go, not incubated: a popup of an incubated tab ends its
    // opening transition a shade short of opaque.
    component TabPage: Loader {
        id: page
        required property int tab
        required property int tabsMade
        active: false
        readonly property bool wanted: Shell.tab === tab || tabsMade >= tab
        onWantedChanged: if (wanted) page.active = true
        Component.onCompleted: if (wanted) page.active = true
    }
    Connections {
        target: root.Window.window
        enabled: root.tabsMade === 0
        function onFrameSwapped() { nextTab.start() }
    }
    Timer {
        id: nextTab
        interval: 0
        repeat: true
        onTriggered: {
            root.tabsMade += 1
            if (root.tabsMade >= 3)
                stop()
        }
    }

    function pushScreen(name, props, onClosed) {
        if (screens.indexOf(name) < 0)
            return
        const component = Qt.createComponent(name + ".qml")
        if (component.status !== Component.Ready) {
            console.warn(component.errorString())
            return
        }
        const args = Object.assign({}, props)
        args.pushed = true
        const page = stack.push(component, args)
        if (page && onClosed)
            page.StackView.removed.connect(onClosed)
    }
    function popScreen() {
        if (stack.depth <= 1)
            return false
        stack.pop()
        return true
    }
    function currentScreen() { return stack.currentItem }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: tabs
    }

    Item {
        id: tabs

        StackLayout {
            id: pages
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: navBar.top
            currentIndex: Shell.tab

            HomeScreen {}
            // By file name, so a tab's types are not even read before it is made.
            TabPage { tab: 1; tabsMade: root.tabsMade; source: "ServersScreen.qml" }
            TabPage { tab: 2; tabsMade: root.tabsMade; source: "KeysScreen.qml" }
            TabPage { tab: 3; tabsMade: root.tabsMade; source: "AccountScreen.qml" }
        }

        Rectangle {
            id: navBar
            objectName: "navBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 72
            color: OrvuTheme.bg

            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                height: 1
                color: OrvuTheme.line
            }

            RowLayout {
                anchors.fill: parent
                anchors.topMargin: 1
                spacing: 0

                Repeater {
                    model: [
                        { key: "nav.home", icon: "home" },
                        { key: "nav.servers", icon: "servers" },
                        { key: "nav.keys", icon: "key" },
                        { key: "nav.account", icon: "person" }
                    ]
                    delegate: AbstractButton {
                        id: destination
                        required property var modelData
                        required property int index
                        readonly property bool selected: Shell.tab === index
                        objectName: "navTab_" + index
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        focusPolicy: Qt.StrongFocus
                        onClicked: Shell.chooseTab(destination.index)
                        Keys.onReturnPressed: destination.clicked()

                        FocusRing {
                            shown: destination.visualFocus
                            inset: -4
                        }

                        Rectangle {
                            id: indicator
                            width: 56
                            height: 30
                            radius: 15
                            anchors.horizontalCenter: parent.horizontalCenter
                            y: 10
                            color: Qt.rgba(0x8B / 255, 0x5C / 255, 0xF6 / 255, 0.16)
                            visible: destination.selected
                        }
                        Icon {
                            objectName: "navIcon_" + destination.index
                            anchors.centerIn: indicator
                            name: destination.modelData.icon + (destination.selected ? "_filled" : "")
                            size: 22
                            color: destination.selected ? OrvuTheme.violet : OrvuTheme.muted
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.top: indicator.bottom
                            anchors.topMargin: 4
                            text: Tr.t(destination.modelData.key)
                            font.family: OrvuTheme.fontFamily
                            font.pixelSize: OrvuTheme.textTag
                            color: destination.selected ? OrvuTheme.violet : OrvuTheme.muted
                        }
                    }
                }
            }
        }
    }

    // Pushed pages have no bar of their own: the back action is here.
    RoundButton {
        objectName: "backButton"
        visible: stack.depth > 1
        x: 6
        y: 6
        z: 10
        flat: true
        width: 40
        height: 40
        onClicked: root.popScreen()
        contentItem: Icon {
            name: "back"
            size: 22
            color: OrvuTheme.text
        }
    }

    Shortcut {
        // The linter of Qt 6.4 has no type information for StandardKey.
        sequences: [StandardKey.Back, "Esc"] // qmllint disable unqualified
        onActivated: root.popScreen()
    }
}
