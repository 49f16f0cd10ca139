import QtQuick
import QtQuick.Layouts
import Orvu

// Opens the plans, from either banner.
GradientButton {
    Layout.fillWidth: true
    implicitHeight: 42
    text: Tr.t("home.renewTitle")
    iconName: "rocket"
    onClicked: Nav.push("PlansScreen", {})
}
