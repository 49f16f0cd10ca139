import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Orvu
import OrvuNative

// The provider's packages: a duration, then a tier of that duration, then the chosen package's card.
Rectangle {
    id: root
    objectName: "plansScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    // The packages and the choice live in Plans; these read them for the page's parts.
    readonly property bool loading: Plans.loading
    readonly property bool failed: Plans.failed
    readonly property var packages: Plans.packages
    readonly property var payAccounts: Plans.payAccounts
    readonly property var selectedDays: Plans.selectedDays
    readonly property var selectedPackageId: Plans.selectedPackageId

    readonly property var durations: Plans.durations
    readonly property var tierRow: Plans.tierRow
    readonly property var selectedPackage: Plans.selectedPackage

    function _load() {
        Plans.load()
    }

    function chooseDays(days) {
        Plans.chooseDays(days)
    }

    function buy(pkg) {
        Nav.push("PayScreen", { pkg: pkg, payAccounts: payAccounts })
    }

    Component.onCompleted: _load()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScreenHeader {
            pushed: root.pushed
            title: Tr.t("plans.title")
        }

        // Only the body in use exists, so chips of a state not shown cannot be found or tapped.
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: root.loading ? loadingBody
                                          : (root.failed ? errorBody
                                                         : (root.packages.length === 0 ? emptyBody : listBody))
        }
    }

    Component {
        id: loadingBody

        Item {
            BusyIndicator {
                objectName: "plansLoading"
                anchors.centerIn: parent
                width: 40
                height: 40
                running: true
            }
        }
    }

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: errorBody

        Item {
            ColumnLayout {
                objectName: "plansError"
                anchors.centerIn: parent
                width: parent.width - 56
                spacing: 14

                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "error"
                    color: OrvuTheme.amber
                    size: 44
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: Desktop.fitLines(Tr.t("plans.loadFail"), font, width)
                    color: OrvuTheme.text
                    font.pixelSize: OrvuTheme.textRow
                }
                GradientButton {
                    objectName: "plansRetry"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 4
                    iconName: "refresh"
                    text: Tr.t("common.retry")
                    onClicked: root._load()
                }
            }
        }
    }
    // qmllint enable unqualified

    Component {
        id: emptyBody

        Item {
            Label {
                objectName: "plansEmpty"
                anchors.centerIn: parent
                width: parent.width - 40
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Desktop.fitLines(Tr.t("plans.empty"), font, width)
                color: OrvuTheme.muted
                font.pixelSize: OrvuTheme.textRow
            }
        }
    }

    // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
    // qmllint disable unqualified
    Component {
        id: listBody

        Flickable {
            id: list
            objectName: "plansList"
            clip: true
            contentHeight: listColumn.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: listColumn
                x: 20
                y: 4
                width: list.width - 40
                spacing: 10

                Heading { text: Tr.t("plans.plan") }
                ChipRow {
                    id: durationRow
                    Layout.fillWidth: true
                    model: root.durations
                    delegate: Chip {
                        required property var modelData
                        width: durationRow.chipWidth
                        objectName: "durationChip_" + modelData
                        label: {
                            const plan = Plans.planLabel(modelData)
                            return Tr.t(plan.key, plan.values)
                        }
                        tint: OrvuTheme.violet
                        selected: modelData === root.selectedDays
                        onTapped: root.chooseDays(modelData)
                    }
                }

                Heading {
                    Layout.topMargin: 8
                    text: Tr.t("plans.tier")
                }
                ChipRow {
                    id: tierRow
                    Layout.fillWidth: true
                    model: root.tierRow
                    delegate: Chip {
                        required property var modelData
                        width: tierRow.chipWidth
                        objectName: "tierChip_" + modelData.id
                        label: modelData.tier
                        tint: Plans.tierColor(modelData.tier)
                        selected: modelData.id === root.selectedPackageId
                        onTapped: Plans.choosePackage(modelData.id)
                    }
                }

                // The popular badge sits on the card's top edge, half above it.
                PackageCard {
                    visible: root.selectedPackage !== null
                    Layout.fillWidth: true
                    Layout.topMargin: 22
                    pkg: root.selectedPackage
                    onBuyTapped: root.buy(root.selectedPackage)
                }
            }
        }
    }
    // qmllint enable unqualified

    component Heading: SectionLabel {
        caps: false
        Layout.topMargin: 6
        wrapMode: Text.Wrap
        font.pixelSize: OrvuTheme.textBody
    }

    // Chips share the row's width equally, whatever their labels.
    component ChipRow: Item {
        id: chipRow
        property alias model: chips.model
        property alias delegate: chips.delegate
        readonly property real gap: 8
        readonly property real chipWidth: chips.count > 0
                                          ? (width - gap * (chips.count - 1)) / chips.count : 0

        implicitHeight: 42

        Row {
            anchors.fill: parent
            spacing: chipRow.gap
            Repeater { id: chips }
        }
    }

    component Chip: Rectangle {
        id: chip
        property string label
        property color tint: OrvuTheme.violet
        property bool selected: false
        signal tapped()

        height: 42
        radius: 12
        color: selected ? OrvuTheme.tint(tint, 0.16) : OrvuTheme.card
        border.width: selected ? 1.5 : 1
        border.color: selected ? tint : OrvuTheme.line
        opacity: chipArea.pressed ? 0.75 : 1

        Label {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: chip.label
            color: chip.selected ? chip.tint : OrvuTheme.text
            maximumLineCount: 1
            // One line: a long label shrinks rather than wraps or cuts.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 8
            font.pixelSize: OrvuTheme.textSmall
            font.weight: chip.selected ? Font.Bold : Font.Medium
        }
        MouseArea {
            id: chipArea
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: chip.tapped()
        }
    }

    component PackageCard: Item {
        id: card
        objectName: "packageCard"
        property var pkg: null
        signal buyTapped()

        readonly property bool popular: pkg !== null && pkg.popular === true
        readonly property color tierColor: pkg ? Plans.tierColor(pkg.tier) : OrvuTheme.violet
        // A duration without a plan name of its own keeps its number ("365 Days"); the fixed
        // plan labels lose their leading emoji.
        readonly property string durationText: {
            if (!pkg)
                return ""
            const plan = Plans.planLabel(pkg.days)
            const text = Tr.t(plan.key, plan.values)
            return plan.key === "plans.nDays" ? text : Plans.stripFirstWord(text)
        }

        implicitHeight: body.implicitHeight + 44

        Rectangle {
            anchors.fill: parent
            color: OrvuTheme.card
            radius: OrvuTheme.radiusCard
            border.width: card.popular ? 2 : 1
            border.color: card.popular ? OrvuTheme.amber : OrvuTheme.line
        }

        Rectangle {
            objectName: "popularBadge"
            visible: card.popular
            x: parent.width - width - 20
            y: -height / 2
            width: badgeText.implicitWidth + 20
            height: badgeText.implicitHeight + 8
            radius: height / 2
            color: OrvuTheme.amber
            Label {
                id: badgeText
                anchors.centerIn: parent
                text: Tr.t("plans.popular")
                color: OrvuTheme.bg
                font.pixelSize: OrvuTheme.textTag
                font.weight: Font.Bold
            }
        }

        ColumnLayout {
            id: body
            x: 20
            y: 22
            width: parent.width - 40
            spacing: 6

            Label {
                Layout.fillWidth: true
                text: card.pkg ? card.pkg.tier : ""
                color: card.tierColor
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textTier
                font.weight: Font.Bold
            }
            Label {
                Layout.fillWidth: true
                text: Desktop.fitLines(card.pkg ? card.pkg.gb + " GB · " + card.durationText : "", font, width)
                color: OrvuTheme.muted
                wrapMode: Text.Wrap
                font.pixelSize: OrvuTheme.textBody
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: Desktop.fitLines(card.pkg ? Plans.priceText(card.pkg.priceMmk) : "", font, width)
                color: OrvuTheme.text
                wrapMode: Text.Wrap
                font.pixelSize: OrvuTheme.textPrice
                font.weight: Font.Bold
            }
            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                implicitHeight: 1
                color: OrvuTheme.line
            }
            Repeater {
                model: card.pkg ? Plans.features(card.pkg) : []
                // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
                // qmllint disable unqualified
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 10
                    // Centred on the first line, whose height depends on the script.
                    Icon {
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: Math.max(0, (featureText.contentHeight / Math.max(1, featureText.lineCount) - size) / 2)
                        name: "check_small"
                        color: OrvuTheme.green
                        size: 18
                    }
                    Label {
                        id: featureText
                        Layout.fillWidth: true
                        text: Desktop.fitLines(Tr.t(modelData.key, modelData.values), font, width)
                        color: OrvuTheme.text
                        wrapMode: Text.Wrap
                        font.pixelSize: OrvuTheme.textBody
                    }
                }
                // qmllint enable unqualified
            }
            Rectangle {
                objectName: "buyButton"
                Layout.fillWidth: true
                Layout.topMargin: 14
                implicitHeight: 48
                radius: 12
                color: OrvuTheme.green
                opacity: buyArea.pressed ? 0.8 : 1

                Label {
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - 24)
                    text: Tr.t("plans.buy")
                    color: OrvuTheme.white
                    elide: Text.ElideRight
                    font.pixelSize: OrvuTheme.textSubtitle
                    font.weight: Font.Bold
                }
                MouseArea {
                    id: buyArea
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: card.buyTapped()
                }
            }
        }
    }
}
