import QtQuick
import QtQuick.Layouts

// The icon at the left of a settings row.
Icon {
    Layout.minimumWidth: Math.ceil(implicitWidth)
    Layout.alignment: Qt.AlignVCenter
    size: 22
}
