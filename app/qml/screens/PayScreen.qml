import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Orvu
import OrvuNative

// Where to send the money for one package, and the upload of the payment slip.
Rectangle {
    id: root
    objectName: "payScreen"
    color: OrvuTheme.bg

    // Set by the root shell when this page is pushed on top of the tabs.
    property bool pushed: false

    property var pkg: null
    property var payAccounts: ({})

    readonly property var methods: ["KBZPay", "WavePay", "AYAPay", "UABPay"]
    property string method: "KBZPay"
    property string slipDataUrl: ""
    // The picked file itself, for the preview.
    property url slipUrl: ""
    property bool submitting: false
    // The slip this page sent, to tell its answer from another page's.
    property int slipTicket: 0

    readonly property var account: payAccounts ? payAccounts[method] : undefined
    readonly property bool canSubmit: slipDataUrl !== "" && !submitting

    // The combo box sets its own index on a pick; a method set from outside has to move it too.
    onMethodChanged: methodBox.currentIndex = methods.indexOf(method)

    // For the screenshot run.
    function openMethod(m) {
        if (methods.indexOf(m) >= 0)
            method = m
    }

    function pickSlip() {
        slipDialog.open()
    }

    // What the file dialog's accept does.
    function takeSlip(fileUrl) {
        const slip = Plans.readSlip(fileUrl)
        if (!slip || !slip.ok) {
            Notice.show(Tr.t("pay.slipUnreadable"), { icon: "error", iconColor: OrvuTheme.red, duration: 4000 })
            return
        }
        slipDataUrl = slip.dataUrl
        slipUrl = fileUrl
    }

    function copyPhone() {
        Desktop.copyText(account.phone)
        Notice.show(Tr.t("pay.copied"))
    }

    function _submit() {
        if (!canSubmit || !pkg)
            return
        submitting = true
        slipTicket = Plans.sendSlip(slipDataUrl, method, pkg.id)
    }

    Connections {
        target: Plans
        // A page closed before the answer has no handler left, so the answer is dropped.
        function onSlipSent(ticket, outcome, message) {
            if (ticket !== root.slipTicket)
                return
            root.submitting = false
            if (outcome !== Vpn.Refused) {
                Notice.show(outcome === Vpn.AcceptedWithWarning ? Tr.t("pay.okWarn") : Tr.t("pay.ok"), { duration: 3000 })
                // This page, then the plans page beneath it.
                Nav.pop()
                Nav.pop()
                return
            }
            // The slip stays chosen so the same one can be sent again.
            Notice.show(message ? message : Tr.t("pay.fail"),
                        { icon: "error", iconColor: OrvuTheme.red, duration: 5000 })
        }
    }

    FileDialog {
        id: slipDialog
        title: Tr.t("pay.pickSlip")
        fileMode: FileDialog.OpenFile
        nameFilters: ["Images (*.jpg *.jpeg *.png *.bmp *.webp *.gif *.tif *.tiff *.apng)"]
        onAccepted: root.takeSlip(selectedFile)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScreenHeader {
            pushed: root.pushed
            title: Tr.t("pay.title")
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: content.implicitHeight + 8
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            ColumnLayout {
                id: content
                x: 20
                y: 4
                width: scroller.width - 40
                spacing: 14

                PayCard {
                    objectName: "paySummary"
                    Layout.fillWidth: true

                    Label {
                        Layout.fillWidth: true
                        text: Desktop.fitLines(root.pkg ? root.pkg.name + " — " + Plans.priceText(root.pkg.priceMmk) : "", font, width)
                        color: OrvuTheme.text
                        wrapMode: Text.Wrap
                        font.pixelSize: OrvuTheme.textFigure
                        font.weight: Font.Bold
                    }
                }

                PayCard {
                    Layout.fillWidth: true

                    CardLabel { text: Tr.t("pay.method") }

                    ComboBox {
                        id: methodBox
                        objectName: "methodBox"
                        Layout.fillWidth: true
                        implicitHeight: 46
                        model: root.methods
                        currentIndex: 0
                        displayText: Plans.methodLabel(root.method)
                        font.pixelSize: OrvuTheme.textRow
                        onActivated: index => root.method = root.methods[index]

                        background: Rectangle {
                            color: OrvuTheme.bg
                            radius: 10
                            border.width: 1
                            border.color: methodBox.activeFocus || methodBox.popup.visible ? OrvuTheme.violet
                                                                                             : OrvuTheme.line
                        }
                        contentItem: Label {
                            leftPadding: 14
                            rightPadding: methodBox.indicator ? methodBox.indicator.width : 0
                            text: methodBox.displayText
                            color: OrvuTheme.text
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                            font: methodBox.font
                        }
                        // The linter of Qt 6.4 cannot see this file's ids from inside a Component or a delegate.
                        // qmllint disable unqualified
                        delegate: ItemDelegate {
                            required property var modelData
                            required property int index
                            width: methodBox.width - 12
                            text: Plans.methodLabel(modelData)
                            highlighted: methodBox.highlightedIndex === index
                            font: methodBox.font
                        }
                        // qmllint enable unqualified
                        // Opens below the box in the card look, not over it.
                        popup: Popup {
                            y: methodBox.height + 4
                            width: methodBox.width
                            implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                            padding: 6

                            contentItem: ListView {
                                clip: true
                                implicitHeight: contentHeight
                                model: methodBox.popup.visible ? methodBox.delegateModel : null // qmllint disable type
                                currentIndex: methodBox.highlightedIndex
                                boundsBehavior: Flickable.StopAtBounds
                            }
                            background: Rectangle {
                                color: OrvuTheme.card
                                radius: 10
                                border.width: 1
                                border.color: OrvuTheme.line
                            }
                        }
                    }

                    AccountBox {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        method: root.method
                        account: root.account
                        onCopyTapped: root.copyPhone()
                    }
                }

                PayCard {
                    Layout.fillWidth: true

                    CardLabel { text: Tr.t("pay.slipLabel") }

                    Rectangle {
                        objectName: "pickSlip"
                        Layout.fillWidth: true
                        implicitHeight: 46
                        radius: 12
                        color: pickArea.pressed ? OrvuTheme.optionFill : OrvuTheme.bg
                        border.width: 1
                        border.color: OrvuTheme.violet

                        Label {
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width - 24)
                            text: Tr.t("pay.pickSlip")
                            color: OrvuTheme.text
                            elide: Text.ElideRight
                            font.pixelSize: OrvuTheme.textRow
                            font.weight: Font.DemiBold
                        }
                        MouseArea {
                            id: pickArea
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: root.pickSlip()
                        }
                    }

                    Image {
                        objectName: "slipPreview"
                        visible: root.slipDataUrl !== ""
                        Layout.fillWidth: true
                        // The picture's own proportions, at most 240 px high.
                        Layout.preferredHeight: visible && implicitWidth > 0
                                                ? Math.min(240, width * implicitHeight / implicitWidth) : 0
                        source: root.slipDataUrl !== "" ? root.slipUrl : ""
                        sourceSize.width: 1000
                        fillMode: Image.PreserveAspectFit
                        horizontalAlignment: Image.AlignHCenter
                        smooth: true
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 2
                        spacing: 8
                        Icon {
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 1
                            name: "robot"
                            color: OrvuTheme.blueLight
                            size: 18
                        }
                        Label {
                            Layout.fillWidth: true
                            text: Desktop.fitLines(Tr.t("pay.aiNote"), font, width)
                            color: OrvuTheme.muted
                            wrapMode: Text.Wrap
                            font.pixelSize: OrvuTheme.textSmall
                        }
                    }
                }
            }
        }

        // Below the scrolling part, so it stays in view under a tall slip preview. Half opacity and
        // deaf to taps until a slip is picked, and while one is being sent.
        Rectangle {
            objectName: "paySubmit"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 12
            Layout.bottomMargin: 20
            implicitHeight: 50
            radius: 12
            color: OrvuTheme.green
            opacity: root.canSubmit ? (submitArea.pressed ? 0.8 : 1) : 0.5

            Label {
                visible: !root.submitting
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 24)
                text: Tr.t("pay.submit")
                color: OrvuTheme.white
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textSubtitle
                font.weight: Font.Bold
            }
            BusyIndicator {
                objectName: "paySpinner"
                visible: root.submitting
                running: root.submitting
                anchors.centerIn: parent
                width: 30
                height: 30
                Material.accent: OrvuTheme.white
            }
            MouseArea {
                id: submitArea
                anchors.fill: parent
                enabled: root.canSubmit
                cursorShape: Qt.PointingHandCursor
                onClicked: root._submit()
            }
        }
    }

    component PayCard: Rectangle {
        default property alias contents: cardColumn.data

        implicitHeight: cardColumn.implicitHeight + 36
        color: OrvuTheme.card
        radius: OrvuTheme.radiusCard
        border.width: OrvuTheme.cardBorderWidth
        border.color: OrvuTheme.line

        ColumnLayout {
            id: cardColumn
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 12
        }
    }

    component CardLabel: Label {
        Layout.fillWidth: true
        color: OrvuTheme.text
        wrapMode: Text.Wrap
        font.pixelSize: OrvuTheme.textRow
        font.weight: Font.DemiBold
    }

    // The receiving account of the chosen method, or a muted line when there is none.
    component AccountBox: Rectangle {
        id: box
        property string method
        property var account
        signal copyTapped()

        readonly property bool shown: phone !== "" || name !== ""
        readonly property string phone: account && account.phone ? account.phone : ""
        readonly property string name: account && account.name ? account.name : ""
        readonly property string note: account && account.note ? account.note : ""

        implicitHeight: shown ? rows.implicitHeight + 28 : noAccount.implicitHeight
        color: shown ? OrvuTheme.bg : "transparent"
        radius: 10
        border.width: shown ? 1 : 0
        border.color: OrvuTheme.line

        Label {
            id: noAccount
            objectName: "noAccount"
            visible: !box.shown
            width: parent.width
            text: Desktop.fitLines(Tr.t("pay.noAccount"), font, width)
            color: OrvuTheme.muted
            wrapMode: Text.Wrap
            font.pixelSize: OrvuTheme.textBody
        }

        ColumnLayout {
            id: rows
            visible: box.shown
            x: 14
            y: 14
            width: parent.width - 28
            spacing: 10

            Label {
                objectName: "accountHeading"
                Layout.fillWidth: true
                text: Plans.methodLabel(box.method)
                color: OrvuTheme.text
                elide: Text.ElideRight
                font.pixelSize: OrvuTheme.textSubtitle
                font.weight: Font.Bold
            }
            AccountRow {
                label: Tr.t("pay.phone")
                value: box.phone
                copyable: box.phone !== ""
                onCopyTapped: box.copyTapped()
            }
            AccountRow {
                label: Tr.t("pay.name")
                value: box.name
            }
            AccountRow {
                visible: box.note !== ""
                label: Tr.t("pay.note")
                value: box.note
            }
        }
    }

    component AccountRow: RowLayout {
        id: row
        property string label
        property string value
        property bool copyable: false
        signal copyTapped()

        Layout.fillWidth: true
        spacing: 10

        Label {
            Layout.preferredWidth: 104
            Layout.alignment: Qt.AlignTop
            text: row.label
            color: OrvuTheme.muted
            elide: Text.ElideRight
            font.pixelSize: OrvuTheme.textBody
        }
        Label {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: Desktop.fitLines(row.value !== "" ? row.value : "-", font, width)
            color: OrvuTheme.text
            wrapMode: Text.WrapAnywhere
            font.family: Qt.platform.os === "windows" ? "Consolas" : "monospace"
            font.pixelSize: OrvuTheme.textBody
        }
        Label {
            objectName: "copyPhone"
            visible: row.copyable
            Layout.alignment: Qt.AlignTop
            text: Tr.t("common.copy")
            color: OrvuTheme.blue
            font.pixelSize: OrvuTheme.textBody
            font.weight: Font.DemiBold

            MouseArea {
                anchors.fill: parent
                anchors.margins: -6
                cursorShape: Qt.PointingHandCursor
                onClicked: row.copyTapped()
            }
        }
    }
}
