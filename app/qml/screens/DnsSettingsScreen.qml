import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Orvu
import OrvuNative

// The DNS preferences: edited here and stored only when saved.
Rectangle {
    id: root
    objectName: "dnsSettingsScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    readonly property string defaultRemote: "https://1.1.1.1/dns-query"
    readonly property string defaultDirect: "1.1.1.1"

    // The page's editable copy; the fields write into it as the user types.
    property string remoteText: defaultRemote
    property string directText: defaultDirect
    property bool fakeDns: false
    property bool loaded: false

    function _load() {
        root.loadTicket = Settings.loadDnsSettings()
    }

    property int loadTicket: 0

    // Gone with this page, so a late load changes nothing.
    Connections {
        target: Settings
        function onDnsSettingsLoaded(ticket, v) {
            if (ticket !== root.loadTicket)
                return
            root.remoteText = v.remote
            root.directText = v.direct
            root.fakeDns = v.fake
            root.loaded = true
        }
    }

    // The fields keep what was typed; trimming and the defaults for blanks are the store's.
    function _save() {
        Settings.saveDnsSettings(root.remoteText, root.directText, root.fakeDns)
        Notice.bar(Tr.t("adv.saved"))
    }

    function _reset() {
        root.remoteText = defaultRemote
        root.directText = defaultDirect
        root.fakeDns = false
        _save()
    }

    Component.onCompleted: _load()

    ScreenHeader {
        id: header
        pushed: root.pushed
        title: Tr.t("dns.title")
    }

    BusyIndicator {
        objectName: "dnsLoading"
        anchors.centerIn: parent
        visible: !root.loaded
        running: visible
        Material.accent: OrvuTheme.violet
    }

    // Only once loaded, so the fields never show the defaults in place of stored values.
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

                Label {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 4
                    text: Desktop.fitLines(Tr.t("dns.hint"), font, width)
                    color: OrvuTheme.muted
                    wrapMode: Text.Wrap
                    lineHeight: 1.3
                    font.pixelSize: OrvuTheme.textSmall
                }
                Field {
                    fieldName: "dnsRemoteField"
                    icon: "globe"
                    label: Tr.t("dns.remote")
                    hint: root.defaultRemote
                    value: root.remoteText
                    onEdited: text => root.remoteText = text
                }
                Field {
                    fieldName: "dnsDirectField"
                    icon: "dns"
                    label: Tr.t("dns.direct")
                    hint: root.defaultDirect
                    value: root.directText
                    onEdited: text => root.directText = text
                }
                SwitchRow {
                    padding: 12
                    iconColor: OrvuTheme.muted
                    fitText: true
                    icon: "lock"
                    title: Tr.t("dns.fake")
                    switchName: "dnsFakeSwitch"
                    checked: root.fakeDns
                    onToggled: on => root.fakeDns = on
                }
                GradientButton {
                    objectName: "dnsSave"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    text: Tr.t("common.save")
                    onClicked: root._save()
                }
                Button {
                    id: resetButton
                    objectName: "dnsReset"
                    Layout.alignment: Qt.AlignHCenter
                    flat: true
                    text: Tr.t("dns.reset")
                    onClicked: root._reset()
                    contentItem: Label {
                        text: resetButton.text
                        color: OrvuTheme.muted
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font.pixelSize: OrvuTheme.textBody
                        font.weight: Font.Medium
                    }
                }
            }
        }
    }
    // qmllint enable unqualified

    // A card holding a labelled one-line field; the hint shows while it is empty.
    component Field: RowCard {
        id: fieldCard
        property string fieldName
        property string icon
        property string label
        property string hint
        property string value
        signal edited(string text)

        minHeight: 0
        padding: 12
        rightPadding: 16

        RowIcon {
            name: fieldCard.icon
            color: OrvuTheme.muted
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label {
                Layout.fillWidth: true
                text: fieldCard.label
                color: OrvuTheme.muted
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textCaption
            }
            TextField {
                objectName: fieldCard.fieldName
                Layout.fillWidth: true
                // Follows the page's copy, which this field itself keeps up to date while typing.
                text: fieldCard.value
                onTextEdited: fieldCard.edited(text)
                placeholderText: fieldCard.hint
                placeholderTextColor: OrvuTheme.muted
                color: OrvuTheme.text
                selectByMouse: true
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhUrlCharactersOnly
                font.pixelSize: OrvuTheme.textRow
                leftPadding: 0
                rightPadding: 0
                topPadding: 4
                bottomPadding: 4
                background: null
            }
        }
    }
}
