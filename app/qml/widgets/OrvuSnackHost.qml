import QtQuick
import QtQuick.Controls
import Orvu
import OrvuNative

// Shows one notice at a time over the window, either style: a new notice
// replaces the current one at once.
Item {
    id: root

    property Item current: null

    function show(title, opts) {
        const o = opts || {};
        dismiss();
        current = snack.createObject(root, {
            title: String(title),
            subtitle: o.subtitle ? String(o.subtitle) : "",
            iconName: o.icon || "check_circle",
            iconColor: o.iconColor || OrvuTheme.green,
            duration: o.duration > 0 ? o.duration : 1500
        });
    }

    function bar(text) {
        dismiss();
        current = plainBar.createObject(root, { title: String(text) });
    }

    function dismiss() {
        if (current) {
            // Deletion is deferred: hide it and drop its name now, so it is gone at once.
            current.visible = false;
            current.objectName = "";
            current.destroy();
            current = null;
        }
    }

    Component {
        id: snack

        Item {
            id: notice

            property string title
            property string subtitle
            property string iconName
            property color iconColor
            property int duration

            objectName: "snack"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.leftMargin: 40
            anchors.rightMargin: 40
            anchors.bottomMargin: 90
            height: body.implicitHeight + 22

            // Raised look: soft layers of shadow under the card, drawn without
            // shader effects so every scene graph backend shows them.
            Repeater {
                model: 6
                Rectangle {
                    required property int index
                    readonly property real spread: 2 + index * 2
                    x: -spread / 2
                    y: 4 + index
                    width: parent.width + spread
                    height: parent.height + spread / 2
                    radius: OrvuTheme.radiusCard + spread / 2
                    color: "#000000"
                    opacity: 0.07
                }
            }
            Rectangle {
                anchors.fill: parent
                color: OrvuTheme.noticeBg
                radius: OrvuTheme.radiusCard
                border.width: 1
                border.color: OrvuTheme.line
            }

            Row {
                id: body
                x: 14
                y: 11
                width: parent.width - 28
                spacing: 10

                Icon {
                    anchors.verticalCenter: notice.subtitle === "" ? parent.verticalCenter : undefined
                    name: notice.iconName
                    color: notice.iconColor
                    size: 18
                }

                Column {
                    width: parent.width - 28
                    spacing: 2

                    Label {
                        width: parent.width
                        text: Desktop.fitLines(notice.title, font, width)
                        color: OrvuTheme.text
                        wrapMode: Text.WordWrap
                        font.pointSize: OrvuTheme.pt(OrvuTheme.textNotice)
                        font.weight: notice.subtitle === "" ? Font.Normal : Font.Bold
                    }
                    Label {
                        width: parent.width
                        visible: notice.subtitle !== ""
                        text: Desktop.fitLines(notice.subtitle, font, width)
                        color: OrvuTheme.muted
                        wrapMode: Text.WordWrap
                        lineHeight: 1.3
                        font.pixelSize: OrvuTheme.textCaption
                    }
                }
            }

            Timer {
                interval: notice.duration
                running: true
                // The host's reference to it turns null by itself.
                onTriggered: notice.destroy()
            }
        }
    }

    Component {
        id: plainBar

        // Named like the other notice so one lookup finds whichever is shown; `plain` tells them apart.
        Rectangle {
            id: messageBar

            property string title
            readonly property bool plain: true
            property int duration: 4000

            objectName: "snack"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: label.implicitHeight + 28
            color: OrvuTheme.card

            // A short shade above the bar stands in for its elevation.
            Rectangle {
                anchors.bottom: parent.top
                width: parent.width
                height: 6
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: OrvuTheme.tint(OrvuTheme.black, 0.25) }
                }
            }

            Label {
                id: label
                x: 16
                y: 14
                width: parent.width - 32
                text: Desktop.fitLines(messageBar.title, font, width)
                color: OrvuTheme.text
                wrapMode: Text.WordWrap
                font.pixelSize: OrvuTheme.textBody
            }

            // Taps on the bar stay on the bar rather than reaching the page under it.
            MouseArea {
                anchors.fill: parent
            }

            Timer {
                interval: messageBar.duration
                running: true
                onTriggered: messageBar.destroy()
            }
        }
    }
}
