import QtQuick
import QtQuick.Layouts
import Orvu

// The highlighted card a Home banner sits on; its children stack in a column.
Card {
    id: bannerCard
    default property alias content: bannerColumn.data
    implicitHeight: bannerColumn.implicitHeight + 28
    highlight: true
    ColumnLayout {
        id: bannerColumn
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
    }
}
