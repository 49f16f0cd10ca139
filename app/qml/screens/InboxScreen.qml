import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvu
import OrvuNative

// The provider's messages. The page reads the inbox when its own loading ends
// and after a pull; it does not follow the service in between.
Rectangle {
    id: root
    objectName: "inboxScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false
    // The list as Inbox read it when this page's opening or pull ended.
    readonly property bool loading: Inbox.loading
    readonly property bool refreshing: Inbox.refreshing
    readonly property var items: Inbox.items
    readonly property bool hasSubId: Inbox.hasSubId

    // How far the list must be pulled past its top before a release refreshes.
    readonly property real pullThreshold: 70

    // The pull-to-refresh action: no marking read here, only opening the page does that.
    function reload() {
        Inbox.reload()
    }

    function titleOf(item) {
        if (item.kind === "expiry")
            return Tr.t("inbox.kind.expiry")
        if (item.kind === "data")
            return Tr.t("inbox.kind.data")
        return item.title ? item.title : Tr.t("inbox.kind.admin")
    }

    function ageOf(createdAt) {
        if (createdAt === undefined)
            return ""
        const w = Inbox.when(createdAt)
        return w.key ? Tr.t(w.key, w.values) : w.text
    }

    Component.onCompleted: Inbox.open()

    ScreenHeader {
        id: header
        pushed: root.pushed
        title: Tr.t("inbox.title")
    }

    // Only the body in use exists, so the loading and empty states cannot be pulled.
    Loader {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        sourceComponent: root.loading ? loadingBody : root.items.length === 0 ? emptyBody : listBody
    }

    Component {
        id: loadingBody
        Item {
            BusyIndicator {
                objectName: "inboxLoading"
                anchors.centerIn: parent
                width: 40
                height: 40
                running: true
                Material.accent: OrvuTheme.violet
            }
        }
    }

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: emptyBody
        Item {
            ColumnLayout {
                objectName: "inboxEmpty"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 340)
                spacing: 16

                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "bell"
                    color: OrvuTheme.muted
                    size: 72
                }
                Label {
                    Layout.fillWidth: true
                    text: Desktop.fitLines(root.hasSubId ? Tr.t("inbox.empty") : Tr.t("inbox.needKey"), font, width)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textBody
                }
            }
        }
    }
    // qmllint enable unqualified

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: listBody
        Item {
            // Shown above the list while it is pulled down, then while the refresh runs.
            Item {
                id: pullMark
                anchors.horizontalCenter: parent.horizontalCenter
                y: 6
                width: 28
                height: 28
                readonly property real pull: Math.max(0, -list.verticalOvershoot)
                visible: root.refreshing || pull > 4
                opacity: root.refreshing ? 1 : Math.min(1, pull / root.pullThreshold)

                Icon {
                    anchors.centerIn: parent
                    visible: !root.refreshing
                    name: "refresh"
                    color: pullMark.pull >= root.pullThreshold ? OrvuTheme.violet : OrvuTheme.muted
                    size: 22
                    rotation: pullMark.pull * 3
                }
                BusyIndicator {
                    anchors.fill: parent
                    visible: root.refreshing
                    running: visible
                    Material.accent: OrvuTheme.violet
                }
            }

            ListView {
                id: list
                objectName: "inboxList"
                anchors.fill: parent
                anchors.topMargin: root.refreshing ? 40 : 0
                leftMargin: 16
                rightMargin: 16
                topMargin: 4
                bottomMargin: 20
                spacing: 10
                clip: true
                // A short list is still draggable, so it can always be pulled to refresh.
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.DragOverBounds
                model: root.items

                onDragEnded: {
                    if (-verticalOvershoot > root.pullThreshold)
                        root.reload()
                }

                delegate: MessageCard {
                    required property var modelData
                    required property int index
                    width: ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin
                    item: modelData
                    position: index
                }
            }
        }
    }
    // qmllint enable unqualified

    component MessageCard: Rectangle {
        id: card
        property var item: ({})
        property int position: 0
        readonly property color kindColor: item.kind === "expiry" ? OrvuTheme.amber
            : item.kind === "data" ? OrvuTheme.red : OrvuTheme.violet
        readonly property bool unread: item.read !== true

        objectName: "inboxCard_" + position
        implicitHeight: content.implicitHeight + 32
        radius: OrvuTheme.radiusCard
        color: OrvuTheme.card
        border.width: unread ? 2 : OrvuTheme.cardBorderWidth
        border.color: unread ? OrvuTheme.tint(kindColor, 0.55) : OrvuTheme.line

        ColumnLayout {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 16
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                spacing: 10

                Icon {
                    Layout.alignment: Qt.AlignTop
                    name: card.item.kind === "expiry" ? "calendar_cross"
                        : card.item.kind === "data" ? "data_usage" : "megaphone"
                    color: card.kindColor
                    size: 20
                }
                Label {
                    Layout.fillWidth: true
                    text: Desktop.fitLines(root.titleOf(card.item), font, width) // qmllint disable unqualified
                    wrapMode: Text.Wrap
                    color: OrvuTheme.text
                    font.pixelSize: OrvuTheme.textRow
                    font.weight: Font.Bold
                }
                Label {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 2
                    text: root.ageOf(card.item.createdAt) // qmllint disable unqualified
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textCaption
                }
            }

            Label {
                Layout.fillWidth: true
                visible: text !== ""
                text: Desktop.fitLines(card.item.body || "", font, width)
                wrapMode: Text.Wrap
                lineHeight: 1.3
                color: OrvuTheme.text
                font.pixelSize: OrvuTheme.textBody
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: card.item.bilingual === true
                spacing: 6

                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 2
                    spacing: 8
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: OrvuTheme.line
                    }
                    Label {
                        text: "EN"
                        color: OrvuTheme.muted
                        font.pixelSize: OrvuTheme.textTag
                        font.weight: Font.DemiBold
                        font.letterSpacing: 1
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: 1
                        color: OrvuTheme.line
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: Desktop.fitLines(card.item.titleEn || "", font, width)
                    wrapMode: Text.Wrap
                    color: OrvuTheme.text
                    font.pixelSize: OrvuTheme.textBody
                    font.weight: Font.Bold
                }
                Label {
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: Desktop.fitLines(card.item.bodyEn || "", font, width)
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textSmall
                }
            }

            Loader {
                Layout.fillWidth: true
                Layout.topMargin: 2
                active: !!card.item.link
                visible: active
                // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
                // qmllint disable unqualified
                sourceComponent: LinkButton {
                    objectName: "linkButton_" + card.position
                    link: card.item.link
                    label: card.item.linkLabel ? card.item.linkLabel : Tr.t("inbox.open")
                }
                // qmllint enable unqualified
            }
        }
    }

    component LinkButton: AbstractButton {
        id: button
        property string link
        property string label
        property bool opening: false

        implicitHeight: 42
        focusPolicy: Qt.StrongFocus

        onClicked: {
            if (opening)
                return
            opening = true
            launchTicket = Desktop.launchLink(link)
        }

        property int launchTicket: 0

        // Gone with the button, so a card taken away shows nothing.
        Connections {
            target: Desktop
            function onLinkLaunched(ticket, ok) {
                if (ticket !== button.launchTicket)
                    return
                button.opening = false
                if (!ok)
                    Notice.show(Tr.t("inbox.openFail"), { subtitle: button.link, icon: "error",
                                                          iconColor: OrvuTheme.red, duration: 4000 })
            }
        }

        background: Rectangle {
            radius: 10
            color: OrvuTheme.tint(OrvuTheme.blue, button.down ? 0.22 : 0.12)
            border.width: 1
            border.color: OrvuTheme.tint(OrvuTheme.blue, 0.35)
        }

        contentItem: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Item {
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
                Icon {
                    anchors.centerIn: parent
                    visible: !button.opening
                    name: "open_in_new"
                    color: OrvuTheme.blue
                    size: 18
                }
                BusyIndicator {
                    objectName: "linkSpinner"
                    anchors.fill: parent
                    visible: button.opening
                    running: visible
                    padding: 0
                    Material.accent: OrvuTheme.blue
                }
            }
            Label {
                Layout.maximumWidth: button.availableWidth - 26 - 16
                text: button.label
                elide: Text.ElideRight
                maximumLineCount: 1
                color: OrvuTheme.blue
                font.pixelSize: OrvuTheme.textBody
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
        }
    }
}
