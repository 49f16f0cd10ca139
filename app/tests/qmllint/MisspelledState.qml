import QtQuick
import OrvuNative

Item {
    property bool live: Session.status === Vpn.Conected
}
