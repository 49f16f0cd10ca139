import QtQuick

// A dialog's footer: its DialogActions from the right, wrapping when they do not fit.
Flow {
    layoutDirection: Qt.RightToLeft
    leftPadding: 12
    rightPadding: 12
    bottomPadding: 8
    spacing: 4
}
