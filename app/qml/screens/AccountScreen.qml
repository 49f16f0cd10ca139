import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The account tab: who the user is to the provider, the plan's data and
// expiry, and the ways on to plans, friends, keys, settings and support.
Rectangle {
    id: root
    objectName: "accountScreen"
    color: OrvuTheme.bg

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + column.anchors.topMargin + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            anchors.topMargin: 16
            spacing: 0

            AccountText {
                Layout.fillWidth: true
                Layout.minimumHeight: 38
                text: Tr.t("account.title")
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: OrvuTheme.textTabTitle
                font.weight: Font.Bold
            }

            IdentityRow {
                Layout.fillWidth: true
                Layout.topMargin: 18
            }

            // Usage is the provider's to report: another key's has no figures.
            UsageCard {
                objectName: "usageCard"
                visible: Account.hasOrvuSub
                Layout.fillWidth: true
                Layout.topMargin: 20
            }

            GradientButton {
                objectName: "renewButton"
                Layout.fillWidth: true
                Layout.topMargin: 16
                text: Tr.t("account.renew")
                iconName: "rocket"
                onClicked: Nav.push("PlansScreen", {})
            }

            Item {
                Layout.fillWidth: true
                implicitHeight: 12
            }

            AccountRow {
                objectName: "accountRow_refer"
                Layout.fillWidth: true
                iconName: "gift"
                iconColor: OrvuTheme.violet
                title: Tr.t("account.refer")
                subtitle: Tr.t("account.refer.sub")
                onTapped: Desktop.openUrl(Account.botLink("referral"))
            }
            AccountRow {
                objectName: "accountRow_invite"
                Layout.fillWidth: true
                iconName: "share"
                iconColor: OrvuTheme.blue
                title: Tr.t("account.invite")
                subtitle: Tr.t("account.invite.sub")
                onTapped: Desktop.openUrl(Account.inviteLink())
            }
            AccountRow {
                objectName: "accountRow_keys"
                Layout.fillWidth: true
                iconName: "key"
                iconColor: OrvuTheme.violet
                title: Tr.t("account.keys")
                subtitle: Tr.t("account.keys.sub", { n: VpnKeys.keyCount })
                onTapped: Shell.chooseTab(Shell.KeysTab)
            }
            AccountRow {
                objectName: "accountRow_settings"
                Layout.fillWidth: true
                iconName: "settings"
                iconColor: OrvuTheme.muted
                title: Tr.t("account.settings")
                subtitle: Tr.t("account.settings.sub")
                onTapped: Nav.push("SettingsScreen", {})
            }
            AccountRow {
                objectName: "accountRow_bot"
                Layout.fillWidth: true
                iconName: "robot"
                iconColor: OrvuTheme.blueLight
                title: Tr.t("account.bot")
                subtitle: Tr.t("account.bot.sub")
                onTapped: Desktop.openUrl(Account.botLink("getkey"))
            }
            AccountRow {
                objectName: "accountRow_support"
                Layout.fillWidth: true
                iconName: "support_agent"
                iconColor: OrvuTheme.blue
                title: Tr.t("account.support")
                subtitle: Tr.t("account.support.sub")
                onTapped: Desktop.openUrl(Account.supportLink())
            }
        }
    }

    component AccountText: Label {
        color: OrvuTheme.text
        font.pixelSize: OrvuTheme.textBody
    }

    component IdentityRow: RowLayout {
        spacing: 14

        Rectangle {
            Layout.preferredWidth: 56
            Layout.preferredHeight: 56
            radius: width / 2
            color: OrvuTheme.tint(OrvuTheme.violet, 0.16)
            border.width: 1
            border.color: OrvuTheme.tint(OrvuTheme.violet, 0.45)
            Icon {
                anchors.centerIn: parent
                name: "person_filled"
                color: OrvuTheme.violet
                size: 28
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            AccountText {
                objectName: "accountName"
                Layout.fillWidth: true
                text: Account.accountName
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: OrvuTheme.textTitle
                font.weight: Font.Bold
            }
            AccountText {
                objectName: "accountPlanLine"
                Layout.fillWidth: true
                text: Account.accountPlanLine
                elide: Text.ElideRight
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textSmall
            }
        }
    }

    component UsageCard: Card {
        implicitHeight: usage.implicitHeight + 32

        ColumnLayout {
            id: usage
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                AccountText {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBaseline
                    text: Tr.t("account.dataLeft")
                    elide: Text.ElideRight
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textSmall
                }
                // The large figure is the amount used, as the plan's headers report it.
                Row {
                    Layout.alignment: Qt.AlignBaseline
                    baselineOffset: usedFigure.baselineOffset
                    AccountText {
                        id: usedFigure
                        objectName: "usedFigure"
                        text: Account.hasSubInfo ? Account.subUsedGbLabel + " " : "— "
                        font.pixelSize: OrvuTheme.textHero
                        font.weight: Font.Bold
                    }
                    AccountText {
                        anchors.baseline: usedFigure.baseline
                        text: "/ " + Account.subTotalGbLabel + " GB"
                        color: OrvuTheme.muted
                        font.pixelSize: OrvuTheme.textSmall
                    }
                }
            }

            Rectangle {
                objectName: "usageBar"
                Layout.fillWidth: true
                implicitHeight: 8
                radius: 4
                color: OrvuTheme.line
                Rectangle {
                    readonly property real fraction: Math.max(0, Math.min(1, Account.subFraction || 0))
                    width: parent.width * fraction
                    height: parent.height
                    radius: parent.radius
                    visible: fraction > 0
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: OrvuTheme.gradientStart }
                        GradientStop { position: 1; color: OrvuTheme.gradientEnd }
                    }
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Icon {
                    name: "calendar"
                    color: OrvuTheme.muted
                    size: 16
                }
                AccountText {
                    objectName: "expiryText"
                    Layout.fillWidth: true
                    text: Account.subExpiryText !== "" ? Tr.t("account.expires", { date: Account.subExpiryText })
                        : VpnKeys.hasKeys ? Tr.t("account.active") : Tr.t("account.noPlan")
                    // Burmese runs long here: shrink a little before cutting it off.
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 11
                    elide: Text.ElideRight
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textSmall
                }
                AccountText {
                    objectName: "daysLeftText"
                    visible: Account.hasSubDaysLeft
                    text: Tr.t("account.daysLeft", { n: Account.subDaysLeft })
                    color: OrvuTheme.amber
                    font.pixelSize: OrvuTheme.textSmall
                    font.weight: Font.DemiBold
                }
            }
        }
    }

    component AccountRow: Item {
        id: row
        property string iconName
        property color iconColor: OrvuTheme.muted
        property string title
        property string subtitle
        signal tapped()

        implicitHeight: Math.max(66, rowContent.implicitHeight + 24)

        Rectangle {
            anchors.fill: parent
            color: OrvuTheme.card
            opacity: rowArea.pressed ? 0.6 : 0
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: OrvuTheme.line
        }
        RowLayout {
            id: rowContent
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 2
            anchors.rightMargin: 2
            spacing: 14

            Rectangle {
                Layout.preferredWidth: 38
                Layout.preferredHeight: 38
                radius: 10
                color: OrvuTheme.tint(row.iconColor, 0.14)
                Icon {
                    anchors.centerIn: parent
                    name: row.iconName
                    color: row.iconColor
                    size: 21
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                AccountText {
                    Layout.fillWidth: true
                    text: row.title
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: OrvuTheme.textRow
                    font.weight: Font.DemiBold
                }
                AccountText {
                    Layout.fillWidth: true
                    text: Desktop.fitLines(row.subtitle, font, width)
                    wrapMode: Text.Wrap
                    color: OrvuTheme.muted
                    font.pixelSize: OrvuTheme.textCaption
                }
            }
            Icon {
                name: "chevron_right"
                color: OrvuTheme.muted
                size: 18
            }
        }
        MouseArea {
            id: rowArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: row.tapped()
        }
    }
}
